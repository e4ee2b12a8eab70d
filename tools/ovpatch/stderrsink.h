#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "orvlog.h"

namespace ovpatch_cli {

// The engine log of one ovpatch run on stderr. A CRITICAL line ends the
// process inside the engine, so it is always printed: it is the run's only
// failure line. Other lines show with --verbose. The last ERROR message is
// kept so that a failure line can say why the engine refused.
class StderrSink : public orvlog::LogBase
{
public:
    explicit StderrSink(bool verbose) : m_Verbose(verbose) {}

    void Deliver(const std::string &line, const std::string &message, orvlog::LogLevel level,
                 const std::string &, uint64_t, const std::string &) override
    {
        if (m_Verbose || level == orvlog::LogLevel_CRITICAL)
            std::fprintf(stderr, "%s\n", line.c_str());
        if (level <= orvlog::LogLevel_ERROR) {
            const std::lock_guard<std::mutex> lock(m_Mutex);
            m_LastError = message;
        }
    }

    // "what: last engine error", or just what when the engine logged none.
    std::string explain(const std::string &what) const
    {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LastError.empty() ? what : what + ": " + m_LastError;
    }

private:
    const bool m_Verbose;
    mutable std::mutex m_Mutex;
    std::string m_LastError;
};

} // namespace ovpatch_cli
