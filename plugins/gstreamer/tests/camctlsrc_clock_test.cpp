// CCamCtlClockMap: receive times placed on the running time, in the cases a pipeline meets rarely.
#include <gtest/gtest.h>

#include <cstdint>

#include "CamCtlClockMap.h"

namespace {

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kWall = 1700000000000 * kMs;  // some wall-clock time, in ns since 1970

TEST(CamCtlClockMap, PlacesFramesAsFarBackAsTheyWereReceivedAndNeverBackwards)
{
    struct {
        const char* what;
        std::uint64_t receive;  // a frame's receive time
        std::uint64_t realNow;  // the clocks when it is read
        std::uint64_t runningNow;
        std::uint64_t expected;
    } frames[] = {
        {"received before the pipeline started", kWall - 500 * kMs, kWall, 200 * kMs, 0},
        {"received 5 ms ago", kWall + 995 * kMs, kWall + 1000 * kMs, 1200 * kMs, 1195 * kMs},
        {"received after the wall clock's now", kWall + 1010 * kMs, kWall + 1005 * kMs, 1205 * kMs, 1205 * kMs},
        {"the wall clock moved on 2 s more than the pipeline's", kWall + 3015 * kMs, kWall + 3020 * kMs, 1220 * kMs,
         1215 * kMs},
        {"received before the frame ahead of it", kWall + 1000 * kMs, kWall + 3030 * kMs, 1230 * kMs, 1215 * kMs + 1},
    };
    CCamCtlClockMap map;
    for (const auto& f : frames) {
        EXPECT_EQ(map.Map(f.receive, f.realNow, f.runningNow), f.expected) << f.what;
    }
    EXPECT_EQ(map.Now(1215 * kMs), 1215 * kMs + 2) << "a read without a receive time, no later";
    EXPECT_EQ(map.Now(1300 * kMs), 1300 * kMs);
    map.Reset();
    EXPECT_EQ(map.Map(kWall, kWall + 10 * kMs, 5 * kMs), 0u) << "after a reset, from the start again";
}

}  // namespace
