"""Argument binding: the interpreter's own wording for every binding failure."""

import pytest

import _tarvo_engine as te

from conftest import rake

TWELVE = tuple(range(12))


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "rim_rake() missing 3 required positional arguments: 'data', 'target_columns', and 'targets'"),
        ((1,), {}, "rim_rake() missing 2 required positional arguments: 'target_columns' and 'targets'"),
        ((1, 2), {}, "rim_rake() missing 1 required positional argument: 'targets'"),
        ((1,), {"targets": {}}, "rim_rake() missing 1 required positional argument: 'target_columns'"),
        ((), {"target_columns": []}, "rim_rake() missing 2 required positional arguments: 'data' and 'targets'"),
        (TWELVE, {}, "rim_rake() takes from 3 to 11 positional arguments but 12 were given"),
        ((1, [], {}), {"weights": "w"}, "rim_rake() got an unexpected keyword argument 'weights'"),
        ((1, [], {}), {"Total": 1.0}, "rim_rake() got an unexpected keyword argument 'Total'"),
        ((1, [], {}), {"data": 2}, "rim_rake() got multiple values for argument 'data'"),
        ((1, [], {}, "w"), {"weight_column": "v"}, "rim_rake() got multiple values for argument 'weight_column'"),
        # Too many positional arguments are reported before any keyword is looked at.
        (TWELVE, {"bogus": 1}, "rim_rake() takes from 3 to 11 positional arguments but 12 were given"),
        # Keywords are checked in the order given, before missing parameters are counted.
        ((), {"bogus": 1, "data": 1}, "rim_rake() got an unexpected keyword argument 'bogus'"),
        ((1,), {"data": 1, "bogus": 1}, "rim_rake() got multiple values for argument 'data'"),
        ((), {"dätä": 1}, "rim_rake() got an unexpected keyword argument 'dätä'"),
    ],
    ids=[
        "none",
        "two-missing",
        "one-missing",
        "middle-missing",
        "first-and-last-missing",
        "too-many",
        "unexpected",
        "names-are-case-sensitive",
        "twice-by-position-and-keyword",
        "twice-optional",
        "too-many-first",
        "unexpected-before-missing",
        "keyword-order",
        "non-ascii-keyword",
    ],
)
def test_rim_rake_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        te.rim_rake(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_in_any_order_bind_like_positions(small):
    targets = {"a": {"x": 0.5, "y": 0.5}}
    by_position = te.rim_rake(small, ["a"], targets, "w", 50, 0.001, None, None, True, 6.0, False)
    by_keyword = te.rim_rake(
        cap_correction=False,
        total=6.0,
        targets=targets,
        weight_column="w",
        convergence_threshold=0.001,
        target_columns=["a"],
        max_iterations=50,
        data=small,
    )
    assert repr(by_position[1]) == repr(by_keyword[1])
    assert rake_weights(by_position) == rake_weights(by_keyword)


def rake_weights(pair):
    import pyarrow as pa

    return pa.table(pair[0])["w"].to_pylist()


@pytest.fixture
def arrow_data(small):
    return rake(small)[0]


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((None, None), {}, "_ArrowData.__arrow_c_stream__() takes from 0 to 1 positional arguments but 2 were given"),
        ((), {"schema": None}, "_ArrowData.__arrow_c_stream__() got an unexpected keyword argument 'schema'"),
        (
            (None,),
            {"requested_schema": None},
            "_ArrowData.__arrow_c_stream__() got multiple values for argument 'requested_schema'",
        ),
    ],
    ids=["too-many", "unexpected", "twice"],
)
def test_arrow_c_stream_binding_errors(arrow_data, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        arrow_data.__arrow_c_stream__(*args, **kwargs)
    assert str(info.value) == message
