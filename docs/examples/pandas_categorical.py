"""Raking a pandas DataFrame whose target columns are categoricals, and back to pandas."""

import pandas as pd
import pyarrow as pa

import _tarvo_engine

survey = pd.DataFrame({
    "sex": pd.Categorical(["m", "f", "f", "m", "f", "m", None]),
    "education": pd.Categorical(["low", "high", "mid", "mid", "low", "high", "mid"]),
    "income": [1200.0, 3400.0, 2100.0, 2500.0, 1800.0, 4000.0, 2200.0],
})
targets = {"sex": {"m": 0.48, "f": 0.52}, "education": {"low": 0.3, "mid": 0.4, "high": 0.3}}

# pandas categoricals arrive as dictionary-encoded text columns; the row with a null sex
# is left out of raking (drop_nulls=True) and keeps weight 1.0.
weighted, result = _tarvo_engine.rim_rake(survey, ["sex", "education"], targets)

frame = pa.table(weighted).to_pandas()                   # back to pandas, categoricals included
assert isinstance(frame["sex"].dtype, pd.CategoricalDtype)
assert frame["weight"].iloc[6] == 1.0 and result.n_valid == 6
print(result.summary()["efficiency"], result.converged)
print(frame.groupby("sex", observed=True)["weight"].sum())
