/*
 * Judges a transfer from successive byte counts: an idle counter that progress resets detects a
 * stall, and a window of kCrawlPolls+1 samples detects a crawl.
 */
#include "transferwatchdog.h"

void TransferWatchdog::reset()
{
    m_IdleTicks = 0;
    m_LastReceived = 0;
    m_Samples.clear();
}

TransferWatchdog::Verdict TransferWatchdog::poll(qint64 received)
{
    if (received != m_LastReceived) {
        m_LastReceived = received;
        m_IdleTicks = 0;
    }
    const int idle = m_IdleTicks++;
    if (idle >= kStallPolls)
        return STALLED;
    m_Samples.append(received);
    if (m_Samples.size() > kCrawlPolls + 1)
        m_Samples.removeFirst();
    // With 61 samples covering 60 intervals, the window crawls when it grew by less than 60 × 1024
    // = 61440 bytes.
    if (m_Samples.size() == kCrawlPolls + 1 &&
        received - m_Samples.first() < kCrawlPolls * kCrawlBytesPerSecond)
        return CRAWLING;
    return RUNNING;
}
