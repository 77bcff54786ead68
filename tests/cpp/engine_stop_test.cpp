// The engine asked to stop: it asks its stop request after every iteration that does not end
// the rake, gives up with the stop text when told to, and a watch that lets it go on changes
// nothing in the result.
#include "common/stop_request.h"
#include "engine/rake_weights.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

// No row has a = 1 and b = 1, so even targets are met only as the weight of the rows with
// a = 0 and b = 0 goes to 0: the gap shrinks like 1/k, and a threshold of 0 is never met.
struct SlowTable {
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    ColumnCodes codes;
    TargetList targets;

    explicit SlowTable(std::size_t thirds) {
        for (std::size_t i = 0; i < thirds; ++i) {
            a.insert(a.end(), {0, 0, 1});
            b.insert(b.end(), {0, 1, 0});
        }
        codes.emplace("a", CategoryCodes{std::span<const std::uint8_t>(a), 2, true});
        codes.emplace("b", CategoryCodes{std::span<const std::uint8_t>(b), 2, true});
        targets.insert_or_assign("a", ColumnTargets{{0, 0.5}, {1, 0.5}});
        targets.insert_or_assign("b", ColumnTargets{{0, 0.5}, {1, 0.5}});
    }
};

// A watch that answers `stop` from its `stop_at`-th call on, counting its calls.
struct CountingWatch {
    int calls = 0;
    int stop_at = 0;  // 0: never

    static bool watch(void* self) noexcept {
        auto* counting = static_cast<CountingWatch*>(self);
        ++counting->calls;
        return counting->stop_at != 0 && counting->calls >= counting->stop_at;
    }
};

RakeOptions slow_options(std::uint64_t max_iterations, StopRequest* stop) {
    return RakeOptions{.max_iterations = max_iterations, .convergence_threshold = 0.0, .stop = stop};
}

TEST(RakeWeightsStop, AWatchThatLetsTheRunGoOnIsAskedAfterEveryIterationAndChangesNothing) {
    const SlowTable table(200);
    Expected<RakeResult> alone = rake_weights(table.codes, table.targets, slow_options(50, nullptr));
    CountingWatch counting;
    StopRequest stop(&CountingWatch::watch, &counting, std::chrono::nanoseconds(0));
    Expected<RakeResult> watched = rake_weights(table.codes, table.targets, slow_options(50, &stop));
    ASSERT_TRUE(alone.has_value());
    ASSERT_TRUE(watched.has_value());
    // Asked after every iteration but the last, which ends the rake.
    EXPECT_EQ(counting.calls, 49);
    EXPECT_EQ(watched->iterations, 50u);
    ASSERT_EQ(alone->weights.size(), watched->weights.size());
    for (std::size_t i = 0; i < alone->weights.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(alone->weights[i]), std::bit_cast<std::uint64_t>(watched->weights[i]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(alone->max_target_gap),
              std::bit_cast<std::uint64_t>(watched->max_target_gap));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(alone->efficiency), std::bit_cast<std::uint64_t>(watched->efficiency));
    EXPECT_EQ(alone->converged, watched->converged);
}

TEST(RakeWeightsStop, GivesUpAfterTheIterationWhoseWatchSaysStop) {
    const SlowTable table(200);
    CountingWatch counting{.stop_at = 3};
    StopRequest stop(&CountingWatch::watch, &counting, std::chrono::nanoseconds(0));
    Expected<RakeResult> raked = rake_weights(table.codes, table.targets, slow_options(1000000, &stop));
    ASSERT_FALSE(raked.has_value());
    EXPECT_EQ(raked.error(), stopped_text);
    EXPECT_EQ(counting.calls, 3);
    EXPECT_TRUE(stop.stop_requested());
}

TEST(RakeWeightsStop, ARequestMadeElsewhereStopsAfterOneIterationAndAnEndingIterationWins) {
    const SlowTable table(200);
    StopRequest stop;
    stop.request_stop();
    Expected<RakeResult> stopped = rake_weights(table.codes, table.targets, slow_options(1000000, &stop));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), stopped_text);
    // The iteration that reaches the limit ends the rake before the request is asked.
    Expected<RakeResult> one = rake_weights(table.codes, table.targets, slow_options(1, &stop));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->iterations, 1u);
}

TEST(StopRequest, WatchesOnlyOnItsOwnThreadAndAtMostOncePerInterval) {
    CountingWatch counting;
    StopRequest stop(&CountingWatch::watch, &counting, std::chrono::hours(1));
    EXPECT_FALSE(stop.should_stop());  // the first interval has not passed
    EXPECT_EQ(counting.calls, 0);

    StopRequest often(&CountingWatch::watch, &counting, std::chrono::nanoseconds(0));
    EXPECT_FALSE(often.should_stop());
    EXPECT_EQ(counting.calls, 1);
    std::thread other([&] { EXPECT_FALSE(often.should_stop()); });
    other.join();
    EXPECT_EQ(counting.calls, 1);
    counting.stop_at = 2;
    EXPECT_TRUE(often.should_stop());
    EXPECT_TRUE(often.should_stop());  // stopped for good, without watching again
    EXPECT_EQ(counting.calls, 2);
    std::thread reader([&] { EXPECT_TRUE(often.should_stop()); });
    reader.join();
}

}  // namespace
}  // namespace tarvo
