/*
 * Checks ReleaseProgress::timeLeft, a static call taking elapsed milliseconds, units done and
 * total units, against a table of cases. Each row carries a label that is printed when it fails.
 * The rows cover the inputs that must give an empty string, and the rounding and units of the
 * estimate.
 */
#include "releaseprogress.h"

#include <gtest/gtest.h>

namespace {

struct TimeLeftCase
{
    const char *what;
    qint64 elapsedMs;
    qint64 done;
    qint64 total;
    const char *expected;
};

// The rest of the work is expected to go at the pace of the work done.
const TimeLeftCase kCases[] = {
    {"too early to tell", 4999, 50, 100, ""},
    {"too little done to tell", 60000, 4, 100, ""},
    {"nothing done", 60000, 0, 100, ""},
    {"all done", 60000, 100, 100, ""},
    {"nothing to do", 60000, 0, 0, ""},
    {"first estimate", 5000, 5, 100, "about 1 min 40 s left"},
    {"seconds", 10000, 50, 100, "about 10 s left"},
    {"a moment, shown as the smallest step", 6000, 99, 100, "about 5 s left"},
    {"seconds in steps of five", 57000, 50, 100, "about 55 s left"},
    {"a minute", 60000, 50, 100, "about 1 min left"},
    {"minutes and seconds", 20000, 20, 100, "about 1 min 20 s left"},
    {"seconds in steps of ten", 10000, 11, 100, "about 1 min 20 s left"},
    {"an hour", 400000, 10, 100, "about 1 h left"},
    {"hours and minutes", 600000, 10, 100, "about 1 h 30 min left"},
    {"terabytes do not overflow", 10000, 3000000000000, 6000000000000, "about 10 s left"},
};

// For example, 10000 ms for 50 of 100 units is 200 ms a unit, so the 50 units left take 10 s. The
// terabyte row has the same ratio and must give the same answer.
TEST(ReleaseProgressTimeLeft, FollowsThePaceOfTheWorkDone)
{
    for (const TimeLeftCase &c : kCases)
        EXPECT_EQ(ReleaseProgress::timeLeft(c.elapsedMs, c.done, c.total).toStdString(), c.expected)
            << c.what;
}

} // namespace
