/*
 * Tests of the log library: the layout of a line's header, level names, indented continuation
 * lines, the order of sinks, the level filter, the dropped database noise, the exit after a
 * critical line, and sinks that log or detach inside their own delivery or while another thread
 * delivers. Attached sinks receive lines only within their scope, as the order test shows.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvlog.h"

using namespace orvlog;

namespace {

// critical is true only for lines that came through Critical rather than Deliver.
struct Recorded
{
    std::string line;
    LogLevel level;
    bool critical;
};

// Keeps every line it gets; given an order list, it also appends its name on each Deliver, so the
// call order of several sinks can be compared.
class RecordingSink : public LogBase
{
public:
    explicit RecordingSink(std::vector<std::string> *order = nullptr, std::string name = {})
        : m_Order(order), m_Name(std::move(name))
    {
    }
    void Deliver(const std::string &line, const std::string &, LogLevel level, const std::string &,
                 uint64_t, const std::string &) override
    {
        records.push_back({line, level, false});
        if (m_Order)
            m_Order->push_back(m_Name);
    }
    // Records the line without touching the order list.
    void Critical(const std::string &line, const std::string &, const std::string &, uint64_t,
                  const std::string &) override
    {
        records.push_back({line, LogLevel_CRITICAL, true});
    }
    std::vector<Recorded> records;

private:
    std::vector<std::string> *m_Order;
    std::string m_Name;
};

// 26 characters: date, time and six fractional digits, as in 2026-01-02 03:04:05.000006.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})");

TEST(EngineLog, LineHeaderOfEngineCall)
{
    Attached<RecordingSink> sink;
    LogMessage("Error read LZMA2 properties", LogLevel_ERROR);
    ASSERT_EQ(sink.records.size(), 1u);
    const std::string &line = sink.records[0].line;
    ASSERT_GE(line.size(), 26u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 26), kTimestamp)) << line;
    // With no channel or id given, the channel column is 14 spaces and the id column 3; the level
    // is padded to 8 characters.
    EXPECT_EQ(line.substr(26), "|ERROR   |              |   |Error read LZMA2 properties");
}

TEST(EngineLog, HeaderFieldsAndLevelNames)
{
    const std::string ts = "2026-01-02 03:04:05.000006";
    EXPECT_EQ(LogHeader(ts, LogLevel_DEVEL, "chan", 42),
              "2026-01-02 03:04:05.000006|DEVELOP |chan          |42 |");
    // Fields longer than their column are not cut; the 24-character channel and the six-digit id
    // stand in full.
    EXPECT_EQ(LogHeader(ts, LogLevel_WARNING, "a-channel-longer-than-14", 123456),
              "2026-01-02 03:04:05.000006|WARNING |a-channel-longer-than-14|123456|");
    const std::vector<std::string> names = {"CRITICAL", "ERROR", "WARNING",
                                            "DEBUG",    "INFO",  "DEVELOP"};
    // The names follow the enum's numbers, CRITICAL as 0 up to DEVEL as 5, which is spelled
    // DEVELOP.
    for (int level = 0; level <= LogLevel_DEVEL; ++level)
        EXPECT_EQ(LogLevelName(static_cast<LogLevel>(level)), names[level]);
    EXPECT_TRUE(std::regex_match(LogTimestamp(), kTimestamp));
}

TEST(EngineLog, ContinuationLinesIndentUnderHeader)
{
    Attached<RecordingSink> sink;
    LogMessage("first\nsecond", LogLevel_WARNING);
    ASSERT_EQ(sink.records.size(), 1u);
    const std::string &line = sink.records[0].line;
    // header is the length of everything before the message, so the second line must start after
    // that many spaces.
    const size_t header = line.find("first");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(line.substr(header), "first\n" + std::string(header, ' ') + "second");
}

TEST(EngineLog, SinksInRegistrationOrderAndLevelFilter)
{
    std::vector<std::string> order;
    Attached<RecordingSink> a(&order, "a");
    {
        Attached<RecordingSink> b(&order, "b");
        // Both sinks exist here, and a, registered first, gets the line before b.
        LogMessage("one", LogLevel_INFO);
    }
    // b's scope has ended, so only a gets this line, which gives a, b, a.
    LogMessage("two", LogLevel_INFO);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));

    // With ERROR as the maximum, WARNING, numbered after it, is dropped.
    SetMaxLogLevel(LogLevel_ERROR);
    LogMessage("dropped", LogLevel_WARNING);
    LogMessage("kept", LogLevel_ERROR);
    // Back to the widest level, so the filter does not carry into the tests after this one.
    SetMaxLogLevel(LogLevel_DEVEL);
    ASSERT_EQ(a.records.size(), 3u);
    EXPECT_NE(a.records[2].line.find("kept"), std::string::npos);
}

TEST(EngineLog, DatabaseNoiseIsDropped)
{
    Attached<RecordingSink> sink;
    // On the DatabaseQuery channel these texts are dropped even at CRITICAL.
    LogMessage("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "DatabaseQuery");
    LogMessage("x db_exec() select * from instance_properties where string_id = 'y'",
               LogLevel_CRITICAL, "DatabaseQuery");
    EXPECT_TRUE(sink.records.empty());
    // The same text on another channel gets through, so the drop depends on the channel as well.
    LogMessage("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "Other");
    EXPECT_EQ(sink.records.size(), 1u);
}

TEST(EngineLogDeathTest, CriticalReachesSinksThenExits)
{
    // The child must print the Deliver marker before the critical line and then exit with code 1:
    // a critical line reaches Deliver first, then Critical.
    EXPECT_EXIT(
        {
            struct Printer : LogBase
            {
                void Deliver(const std::string &, const std::string &, LogLevel,
                             const std::string &, uint64_t, const std::string &) override
                {
                    // Only a marker, so the expected output shows the order of the two calls.
                    std::fputs("delivered ", stderr);
                }
                void Critical(const std::string &line, const std::string &, const std::string &,
                              uint64_t, const std::string &) override
                {
                    std::fputs(line.c_str(), stderr);
                }
            };
            Attached<Printer> printer;
            SetMaxLogLevel(LogLevel_CRITICAL);
            LogMessage("stop here", LogLevel_CRITICAL);
        },
        ::testing::ExitedWithCode(1), "delivered .*\\|CRITICAL\\|.*stop here");
    // A failed check also exits with code 1; any output is accepted.
    EXPECT_EXIT(ORVLOG_CHECK(1 + 1 == 3), ::testing::ExitedWithCode(1), "");
}

// Runs body on another thread; a body that never returns (a deadlock) fails
// the test instead of hanging it.
void finishesInTime(const std::function<void()> &body)
{
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after 20 s: deadlocked";
        std::fflush(nullptr);
        // _Exit because the future's destructor would wait forever for the stuck thread; the flush
        // keeps the failure message.
        std::_Exit(1);
    }
}

// A sink that logs from inside its delivery, or detaches itself there, must
// not wait for itself.
TEST(EngineLog, SinkMayLogAndDetachInsideItsOwnDelivery)
{
    struct Reentrant : RecordingSink
    {
        void Deliver(const std::string &line, const std::string &message, LogLevel level,
                     const std::string &channel, uint64_t id, const std::string &ts) override
        {
            RecordingSink::Deliver(line, message, level, channel, id, ts);
            // inner reaches this same sink at once, between outer and leave.
            if (message == "outer")
                LogMessage("inner", LogLevel_INFO);
            if (message == "leave")
                Detach();
        }
    };
    Attached<Reentrant> sink;
    finishesInTime([] {
        LogMessage("outer", LogLevel_INFO);
        LogMessage("leave", LogLevel_INFO);
        LogMessage("after", LogLevel_INFO);
    });
    std::vector<std::string> seen;
    for (const Recorded &record : sink.records)
        seen.push_back(record.line.substr(record.line.rfind('|') + 1));
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "leave"}));
}

// Detach waits for a delivery that another thread has begun, and no line
// reaches the sink once Detach has returned.
TEST(EngineLog, DetachedSinkIsNeverCalledAfterDetachReturns)
{
    struct Slow : LogBase
    {
        void Deliver(const std::string &, const std::string &, LogLevel, const std::string &,
                     uint64_t, const std::string &) override
        {
            // A call is late if it sees detached set at its start or at its end.
            if (detached)
                ++lateCalls;
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (detached)
                ++lateCalls;
        }
        std::atomic<bool> detached{false};
        std::atomic<int> calls{0};
        std::atomic<int> lateCalls{0};
    };
    // Repeated to give the race between a delivery and Detach more chances to show.
    for (int round = 0; round < 5; ++round) {
        Slow sink;
        sink.Attach();
        std::atomic<bool> stop{false};
        std::thread logger([&stop] {
            while (!stop)
                LogMessage("busy", LogLevel_DEBUG);
        });
        // Waiting for three deliveries makes sure the logger thread is delivering when Detach is
        // called.
        while (sink.calls < 3)
            std::this_thread::yield();
        finishesInTime([&sink] { sink.Detach(); });
        // Set only after Detach has returned, so any delivery that sees it ran past that point.
        sink.detached = true;
        // Room for about ten more 2 ms deliveries, had the sink still been attached.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        logger.join();
        EXPECT_EQ(sink.lateCalls, 0) << "round " << round;
    }
}

} // namespace
