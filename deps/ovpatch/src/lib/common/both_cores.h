#pragma once

#include <cstddef>
#include <thread>

// Independent trials of the making side (encoder settings, diff scans) run
// on both cores of the machines patches are made on.
namespace ovpatch {

// Threads for the second core are started once and kept: a make of small
// files runs trials on both cores a few dozen times, some of them inside
// other trials, and starting a thread each time cost more than the trials.
class KeptThread;

// Hands job(context) to an idle kept thread, starting one when all are
// busy and fewer than a handful exist; null when none can be had. A
// non-null result must be passed to WaitForKeptThread.
KeptThread *StartOnKeptThread(void (*job)(void *), void *context);
// Returns when the job handed over has run, and lets the thread go idle.
void WaitForKeptThread(KeptThread *thread);

// Calls task(i) for every i below count, the odd ones on a second thread
// when one can be had (else all on the calling thread); returns when all
// have run. task must not throw and must be safe to run concurrently.
template <typename Task> void RunOnBothCores(size_t count, const Task &task)
{
    struct Odd
    {
        const Task &task;
        size_t count;
        static void run(void *self)
        {
            const Odd &odd = *static_cast<Odd *>(self);
            for (size_t i = 1; i < odd.count; i += 2)
                odd.task(i);
        }
    } odd{task, count};
    if (count > 1) {
        if (KeptThread *kept = StartOnKeptThread(&Odd::run, &odd)) {
            for (size_t i = 0; i < count; i += 2)
                task(i);
            WaitForKeptThread(kept);
            return;
        }
    }
    std::thread helper;
    if (count > 1) {
        try {
            helper = std::thread(&Odd::run, &odd);
        } catch (...) {
            // No thread to be had: the calling thread runs every trial.
        }
    }
    for (size_t i = 0; i < count; i += helper.joinable() ? 2 : 1)
        task(i);
    if (helper.joinable())
        helper.join();
}

} // namespace ovpatch
