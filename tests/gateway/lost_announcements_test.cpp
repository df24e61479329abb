// When the gateway makes again the WAN announcements that lost links left unanswered, with
// the time passed in: the schedule that no process test can wait for.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lost_announcements.h"

namespace vyr::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = LostAnnouncements::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

std::string dueUri(const LostAnnouncements& lost, Clock::time_point up, Clock::time_point now) {
    const std::string* uri = lost.due(up, now);
    return uri ? *uri : std::string();
}

TEST(LostAnnouncementsTest, PauseGrowsWithEachLossUpToAnHour) {
    const std::vector<std::pair<unsigned, Clock::duration>> schedule{
        {0, 0s}, {1, 0s}, {2, 1min}, {3, 10min}, {4, 20min}, {5, 40min}, {6, 60min}, {7, 60min}, {1000, 60min},
    };
    for (const auto& step : schedule) EXPECT_EQ(LostAnnouncements::pause(step.first), step.second) << step.first;

    LostAnnouncements lost;
    for (unsigned n = 1; n <= 7; ++n) {
        EXPECT_EQ(lost.lost("t"), n);
        const auto pause = LostAnnouncements::pause(n);
        if (pause > 0s) {
            EXPECT_EQ(dueUri(lost, t0, t0 + pause - 1ms), "") << n;
        }
        EXPECT_EQ(dueUri(lost, t0, t0 + pause), "t") << n;
    }
}

// An announcement that the WAN router never takes, made whenever it is due and closing the
// link each time (the gateway joins again 2 s later): 2 drops in its first minute, then at
// most one per 10 minutes, and it is still made again hours later.
TEST(LostAnnouncementsTest, NeverTakenCostsAFewDropsAndIsNeverGivenUp) {
    const auto rejoin = 2s;
    LostAnnouncements lost;
    std::vector<Clock::duration> drops{0s};  // the first, made among others
    lost.lost("big");
    Clock::time_point up = t0 + rejoin;
    for (Clock::time_point now = up; now < t0 + 6h; now += 100ms) {
        if (!lost.due(up, now)) continue;
        drops.push_back(now - t0);
        lost.lost("big");
        up = now + rejoin;
        now = up;
    }
    int firstMinute = 0;
    for (const auto& d : drops) firstMinute += d < 1min;
    EXPECT_EQ(firstMinute, 2);
    ASSERT_GE(drops.size(), 8u);
    EXPECT_LE(drops[1], 3s);                        // made again at once, on its own
    EXPECT_GE(drops[2] - drops[1], 1min + rejoin);  // after a minute of stable link
    EXPECT_LE(drops[2] - drops[1], 1min + rejoin + 1s);
    for (size_t i = 3; i < drops.size(); ++i) EXPECT_GE(drops[i] - drops[i - 1], 10min) << i;
    EXPECT_LE(drops.back() - drops[drops.size() - 2], 61min + rejoin);  // still made, at least hourly
    RecordProperty("drops_in_6h", static_cast<int>(drops.size()));
}

// Losses it did not cause: a link lost while many waited makes each of them again at once;
// one lost again waits for a minute of stable link, counted from each new join; an answer
// forgets it all.
TEST(LostAnnouncementsTest, LostTwiceWaitsForAStableLinkAndAnswersForgetIt) {
    LostAnnouncements lost;
    for (const char* uri : {"c", "a", "b"}) EXPECT_EQ(lost.lost(uri), 1u);
    EXPECT_EQ(dueUri(lost, t0, t0), "a");
    // Lost again while made again on its own (a second restart).
    EXPECT_EQ(lost.lost("a"), 2u);
    EXPECT_EQ(dueUri(lost, t0, t0), "b");
    lost.forget("b");
    lost.forget("c");
    EXPECT_EQ(dueUri(lost, t0, t0 + 59s), "");
    // The link is lost again with nothing awaited, and comes back: the minute starts anew.
    const auto up = t0 + 50s;
    EXPECT_EQ(dueUri(lost, up, t0 + 70s), "");
    EXPECT_EQ(dueUri(lost, up, up + 60s), "a");
    EXPECT_EQ(lost.losses("a"), 2u);
    // Answered (or let go of by local clients): a later loss is its first.
    lost.forget("a");
    EXPECT_TRUE(lost.empty());
    EXPECT_FALSE(lost.contains("a"));
    EXPECT_EQ(lost.lost("a"), 1u);
    EXPECT_EQ(dueUri(lost, t0, t0), "a");
}

// The fewest losses first: one lost once is not held up behind one that waits its pause.
TEST(LostAnnouncementsTest, FewestLossesFirst) {
    LostAnnouncements lost;
    for (int i = 0; i < 3; ++i) lost.lost("a");  // 10 min
    for (int i = 0; i < 2; ++i) lost.lost("b");  // 1 min
    lost.lost("z");
    EXPECT_EQ(dueUri(lost, t0, t0), "z");
    lost.forget("z");
    EXPECT_EQ(dueUri(lost, t0, t0 + 1min), "b");
    lost.forget("b");
    EXPECT_EQ(dueUri(lost, t0, t0 + 9min), "");
    EXPECT_EQ(dueUri(lost, t0, t0 + 10min), "a");
    lost.forget("never lost");
    EXPECT_EQ(lost.losses("a"), 3u);
}

}  // namespace
}  // namespace vyr::gateway
