#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The patch engine's log. Every call formats one line with a fixed header
//   "YYYY-MM-DD HH:MM:SS.ffffff|LEVEL   |CHANNEL       |ID |message"
// and hands it to every attached sink. Without sinks the line is dropped.
// A CRITICAL line ends the process with exit code 1 once the sinks have run.
namespace orvlog {

enum LogLevel
{
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5,
};

// "CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"; "UNKNOWN" otherwise.
const char *LogLevelName(LogLevel level);

// A sink receives every formatted line while it is attached. Attaching is
// the owner's step, taken once the sink is fully built, and detaching is taken
// before its destruction starts, so no line ever reaches a half-built or
// half-destroyed sink (Attached<Sink> below does both). Lines reach attached
// sinks in attachment order, outside the log's lock: a sink may log from
// inside its own delivery.
class LogBase
{
public:
    LogBase() = default;
    // The sink must be detached by now; a CRITICAL line ends the process
    // otherwise, since a line could still be on its way to it.
    virtual ~LogBase();
    LogBase(const LogBase &) = delete;
    LogBase &operator=(const LogBase &) = delete;

    // Adds the sink to the end of the delivery order; attaching an attached
    // sink does nothing.
    void Attach();
    // Removes the sink and returns once no other thread is delivering to it,
    // so it is never called after Detach returns. Called from inside the
    // sink's own delivery it waits only for the other threads.
    void Detach();

    // Called for every line that passes the level filter.
    virtual void Deliver(const std::string &line, const std::string &message, LogLevel level,
                         const std::string &channel, uint64_t id, const std::string &timestamp) = 0;
    // Called in addition to Deliver for a CRITICAL line, right before the
    // process ends.
    virtual void Critical(const std::string &line, const std::string &message,
                          const std::string &channel, uint64_t id, const std::string &timestamp);

private:
    friend class SinkRegistry;
    // Deliveries in flight; guarded by the registry's lock.
    int m_Deliveries = 0;
};

// A sink that is attached for exactly as long as it is whole: attached at the
// end of its construction, detached at the start of its destruction.
template <class Sink> class Attached final : public Sink
{
public:
    template <class... Args> explicit Attached(Args &&...args) : Sink(std::forward<Args>(args)...)
    {
        this->Attach();
    }
    ~Attached() override { this->Detach(); }
};

// Lines above this level are not formatted (default LogLevel_DEVEL, so
// everything passes). CRITICAL still ends the process whatever the level.
void SetMaxLogLevel(LogLevel level);
LogLevel MaxLogLevel();

// The engine's log call. The engine passes an empty channel and id 0.
void LogMessage(const std::string &message, LogLevel level, const std::string &channel = {},
                uint64_t id = 0);

// "YYYY-MM-DD HH:MM:SS.ffffff" for the current time in UTC.
std::string LogTimestamp();
// The line header for the given fields ("%s|%-8s|%-14s|%-3s|"; id 0 is empty).
std::string LogHeader(const std::string &timestamp, LogLevel level, const std::string &channel,
                      uint64_t id);

// Logs a CRITICAL "Assertion failed" line naming the condition and where it
// was checked; does not return.
[[noreturn]] void LogAssertionFailure(const char *condition, const char *file, int line);

} // namespace orvlog

// Checks an invariant whose failure must stop the process (never used for
// input validation).
#define ORVLOG_CHECK(condition)                                                                    \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::orvlog::LogAssertionFailure(#condition, __FILE__, __LINE__);                         \
    } while (false)
