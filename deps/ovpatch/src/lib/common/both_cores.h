#pragma once

#include <cstddef>
#include <thread>

// Independent trials of the making side (encoder settings, diff scans) run
// on both cores of the machines patches are made on.
namespace ovpatch {

// Calls task(i) for every i below count, the odd ones on a second thread
// when one can be started (else all on the calling thread); returns when all
// have run. task must not throw and must be safe to run concurrently.
template <typename Task> void RunOnBothCores(size_t count, const Task &task)
{
    std::thread helper;
    if (count > 1) {
        try {
            helper = std::thread([&task, count] {
                for (size_t i = 1; i < count; i += 2)
                    task(i);
            });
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
