#pragma once

#include <QStringList>

class TaskSpecification;

// Running one task of the updater's task tree to its end.
namespace testsupport {

// True once task is FINISHED, FAILED or CANCELED.
bool hasEnded(const TaskSpecification &task);

// Runs task (constructed, not started) until it ends or timeoutMs passed; its
// message lines are appended to messages when given. True when it ended.
bool runTask(TaskSpecification *task, QStringList *messages = nullptr, int timeoutMs = 60000);

// Runs the event loop and waits on the global thread pool until a started
// task has left RUNNING, for about five seconds at the most.
void waitUntilEnded(TaskSpecification *task);

} // namespace testsupport
