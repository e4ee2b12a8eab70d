#include "orvlog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

namespace orvlog {

// The attached sinks. Engine code logs from pool threads while sinks come and
// go, and a sink may log or detach from inside its own delivery, so lines are
// delivered outside the lock: each delivery is counted on its sink under the
// lock, and Detach waits until the count of other threads' deliveries is zero.
class SinkRegistry
{
public:
    static SinkRegistry &instance()
    {
        static SinkRegistry registry;
        return registry;
    }

    void attach(LogBase *sink)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!contains(sink))
            m_Sinks.push_back(sink);
    }

    void detach(LogBase *sink)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Sinks.erase(std::remove(m_Sinks.begin(), m_Sinks.end(), sink), m_Sinks.end());
        const int own =
            static_cast<int>(std::count(t_Delivering.begin(), t_Delivering.end(), sink));
        m_Idle.wait(lock, [sink, own] { return sink->m_Deliveries == own; });
    }

    bool attached(const LogBase *sink)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return contains(sink);
    }

    // Calls deliver(sink) for every sink attached now that is still attached
    // when its turn comes. A sink of the snapshot may have been detached and
    // destroyed meanwhile, so it is looked up by address before it is touched.
    template <class Deliver> void forEach(const Deliver &deliver)
    {
        std::vector<LogBase *> sinks;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            sinks = m_Sinks;
        }
        for (LogBase *sink : sinks) {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (!contains(sink))
                    continue;
                ++sink->m_Deliveries;
            }
            const Delivery delivery(this, sink);
            deliver(sink);
        }
    }

private:
    // Called with the lock held.
    bool contains(const LogBase *sink) const
    {
        return std::find(m_Sinks.begin(), m_Sinks.end(), sink) != m_Sinks.end();
    }

    // Marks one delivery in flight for its lifetime, even if the sink throws.
    class Delivery
    {
    public:
        Delivery(SinkRegistry *registry, LogBase *sink) : m_Registry(registry), m_Sink(sink)
        {
            t_Delivering.push_back(sink);
        }
        ~Delivery()
        {
            t_Delivering.pop_back();
            {
                std::lock_guard<std::mutex> lock(m_Registry->m_Mutex);
                --m_Sink->m_Deliveries;
            }
            m_Registry->m_Idle.notify_all();
        }
        Delivery(const Delivery &) = delete;
        Delivery &operator=(const Delivery &) = delete;

    private:
        SinkRegistry *m_Registry;
        LogBase *m_Sink;
    };

    std::mutex m_Mutex;
    std::condition_variable m_Idle;
    std::vector<LogBase *> m_Sinks;
    // The sinks this thread is inside of, innermost last.
    static thread_local std::vector<LogBase *> t_Delivering;
};

thread_local std::vector<LogBase *> SinkRegistry::t_Delivering;

namespace {

std::atomic<int> g_MaxLevel{LogLevel_DEVEL};

// Messages of a database layer that are known noise and never reach sinks.
bool isFilteredNoise(const std::string &message, const std::string &channel)
{
    if (channel != "DatabaseQuery")
        return false;
    return message == "sqlite3_prepare failed no such column: string_id" ||
           message.find("db_exec() select * from instance_properties where string_id = '") !=
               std::string::npos;
}

std::string indentContinuationLines(const std::string &message, size_t indent)
{
    std::string body;
    body.reserve(message.size());
    for (char c : message) {
        body += c;
        if (c == '\n')
            body.append(indent, ' ');
    }
    return body;
}

} // namespace

const char *LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel_CRITICAL:
        return "CRITICAL";
    case LogLevel_ERROR:
        return "ERROR";
    case LogLevel_WARNING:
        return "WARNING";
    case LogLevel_DEBUG:
        return "DEBUG";
    case LogLevel_INFO:
        return "INFO";
    case LogLevel_DEVEL:
        return "DEVELOP";
    }
    return "UNKNOWN";
}

LogBase::~LogBase()
{
    // A sink still attached here may already have lost its derived parts;
    // it is taken out before the process is ended.
    SinkRegistry &registry = SinkRegistry::instance();
    if (registry.attached(this)) {
        registry.detach(this);
        LogAssertionFailure("log sink detached before destruction", __FILE__, __LINE__);
    }
}

void LogBase::Attach()
{
    SinkRegistry::instance().attach(this);
}

void LogBase::Detach()
{
    SinkRegistry::instance().detach(this);
}

void LogBase::Critical(const std::string &, const std::string &, const std::string &, uint64_t,
                       const std::string &)
{
}

void SetMaxLogLevel(LogLevel level)
{
    g_MaxLevel = level;
}

LogLevel MaxLogLevel()
{
    return static_cast<LogLevel>(g_MaxLevel.load());
}

std::string LogTimestamp()
{
    using namespace boost::posix_time;
    const ptime now = microsec_clock::universal_time();
    const auto date = now.date();
    const time_duration time = now.time_of_day();
    return (boost::format("%04d-%02d-%02d %02d:%02d:%02d.%06d") % int(date.year()) %
            int(date.month()) % int(date.day()) % time.hours() % time.minutes() % time.seconds() %
            (time.total_microseconds() % 1000000))
        .str();
}

std::string LogHeader(const std::string &timestamp, LogLevel level, const std::string &channel,
                      uint64_t id)
{
    const std::string idText = id == 0 ? std::string() : std::to_string(id);
    return (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % LogLevelName(level) % channel %
            idText)
        .str();
}

void LogMessage(const std::string &message, LogLevel level, const std::string &channel, uint64_t id)
{
    if (isFilteredNoise(message, channel))
        return;
    if (level <= MaxLogLevel()) {
        const std::string timestamp = LogTimestamp();
        const std::string header = LogHeader(timestamp, level, channel, id);
        const std::string line = header + indentContinuationLines(message, header.size());
        SinkRegistry &registry = SinkRegistry::instance();
        registry.forEach(
            [&](LogBase *sink) { sink->Deliver(line, message, level, channel, id, timestamp); });
        if (level == LogLevel_CRITICAL) {
            registry.forEach(
                [&](LogBase *sink) { sink->Critical(line, message, channel, id, timestamp); });
        }
    }
    if (level == LogLevel_CRITICAL) {
        // Other threads may still be running; skip static destructors.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

void LogAssertionFailure(const char *condition, const char *file, int line)
{
    LogMessage((boost::format("Assertion failed: %s at %s:%d") % condition % file % line).str(),
               LogLevel_CRITICAL);
    std::_Exit(1); // LogMessage does not return for CRITICAL
}

} // namespace orvlog
