#pragma once

#include "asyncfunc.h"
#include "downloadreplacelists.h"
#include "sessionpaths.h"

#include <atomic>
#include <memory>

// Starts one install command from the temporary directory, waits for it and
// judges its exit code: 0 success, 1 failure, 1010 success that needs a
// restart of the computer; anything else (or a crash) is a silent failure. A
// failure of a command that is not required still counts as success.
//
// The command runs in a process group of its own. Once stop is set (by the
// task, when the user aborts), the whole group is killed, so neither the
// command nor what it started outlives the abort, and run() returns false
// whether or not the command is required.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const CommandEntry &command, const SessionPaths &paths,
                       std::shared_ptr<std::atomic_bool> stop = nullptr);

    bool run() override;

    // How often a running command looks at the stop request.
    static const int kStopPollMs = 100;

    // Copies: the body runs on a pool thread.
    const CommandEntry m_Command;
    const SessionPaths m_Paths;
    std::shared_ptr<std::atomic_bool> m_Stop;

signals:
    void reboot_with_confirmation();
};
