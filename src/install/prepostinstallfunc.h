#pragma once

#include "asyncfunc.h"
#include "downloadreplacelists.h"

#include <atomic>
#include <memory>

class Configuration;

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
    PrePostInstallFunc(const CommandEntry *command, Configuration *config,
                       std::shared_ptr<std::atomic_bool> stop = nullptr);

    bool run() override;

    // How often a running command looks at the stop request.
    static const int kStopPollMs = 100;

    const CommandEntry *m_Command;
    Configuration *m_Config;
    std::shared_ptr<std::atomic_bool> m_Stop;

signals:
    void reboot_with_confirmation();
};
