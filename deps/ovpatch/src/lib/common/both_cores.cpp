#include "both_cores.h"

#include <condition_variable>
#include <mutex>
#include <new>

namespace ovpatch {

class KeptThread
{
public:
    // Runs jobs for the rest of the process; the thread is left to the
    // process's exit.
    void serve()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Changed.wait(lock, [this] { return m_Job != nullptr; });
            lock.unlock();
            m_Job(m_Context);
            lock.lock();
            m_Job = nullptr;
            m_Changed.notify_all();
        }
    }
    void hand(void (*job)(void *), void *context)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Context = context;
        m_Job = job;
        m_Changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Job == nullptr; });
    }

    // Set and read under the pool's mutex.
    bool busy = false;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    void (*m_Job)(void *) = nullptr;
    void *m_Context = nullptr;
};

namespace {

// Enough for the nesting the maker has (two routes, each running trials on
// both cores) with room to spare; beyond it callers start their own thread.
constexpr size_t kMostKeptThreads = 8;

struct Pool
{
    std::mutex mutex;
    KeptThread *threads[kMostKeptThreads] = {};
    size_t count = 0;
};

// Never destroyed: kept threads may still wait on their members at exit.
Pool &pool()
{
    static Pool *kept = new Pool;
    return *kept;
}

// A new kept thread, already marked busy; null when none can be started.
KeptThread *startKeptThread()
{
    auto *thread = new (std::nothrow) KeptThread;
    if (!thread)
        return nullptr;
    try {
        std::thread([thread] { thread->serve(); }).detach();
    } catch (...) {
        delete thread;
        return nullptr;
    }
    thread->busy = true;
    return thread;
}

} // namespace

KeptThread *StartOnKeptThread(void (*job)(void *), void *context)
{
    Pool &kept = pool();
    KeptThread *chosen = nullptr;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (size_t i = 0; i < kept.count && !chosen; ++i) {
            if (!kept.threads[i]->busy) {
                chosen = kept.threads[i];
                chosen->busy = true;
            }
        }
        if (!chosen && kept.count < kMostKeptThreads) {
            chosen = startKeptThread();
            if (chosen)
                kept.threads[kept.count++] = chosen;
        }
    }
    if (chosen)
        chosen->hand(job, context);
    return chosen;
}

void WaitForKeptThread(KeptThread *thread)
{
    thread->wait();
    std::lock_guard<std::mutex> lock(pool().mutex);
    thread->busy = false;
}

} // namespace ovpatch
