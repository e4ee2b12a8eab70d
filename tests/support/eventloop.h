#pragma once

#include <functional>

// Waiting on the event loop of the test thread.
namespace testsupport {

// Processes events, deferred deletes included, until done() holds or timeoutMs
// passed; returns done().
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

} // namespace testsupport
