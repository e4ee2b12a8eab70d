#pragma once

#include <QVector>
#include <QtGlobal>

// Tells a transfer that has stopped, or crawls, from one that is merely slow.
// It is polled about once a second with the bytes received so far:
//   - stalled: no byte arrived for kStallPolls polls in a row; the transfer is
//     given up at the next poll;
//   - crawling: less than kCrawlBytesPerSecond arrived on average over the
//     last kCrawlPolls polls, so a trickle that never pauses long enough to
//     count as stalled cannot hold the update forever.
// The rules are those of the file downloads; the version query uses them too.
class TransferWatchdog
{
public:
    enum Verdict
    {
        RUNNING,
        STALLED,
        CRAWLING
    };

    static const int kStallPolls = 15;
    static const int kCrawlPolls = 60;
    static const qint64 kCrawlBytesPerSecond = 1024;

    // Forgets everything seen: a new attempt starts from zero bytes.
    void reset();
    // One poll with the bytes received so far in this attempt.
    Verdict poll(qint64 received);

private:
    int m_IdleTicks = 0;
    qint64 m_LastReceived = 0;
    // The byte count at each of the last kCrawlPolls + 1 polls.
    QVector<qint64> m_Samples;
};
