#pragma once

#include <QString>

// Which half of the two-step update a run performs.
enum class UpdateStep
{
    // Step one: the new updater is assembled in the session directory.
    Updater = 0,
    // Step two: the client's files are replaced in the installation.
    Client = 1
};

// Where one update session works and what it fetches. The engine builds it
// from the settings once the session directory is settled and hands copies
// down, so no task sees settings change under it while it runs.
struct SessionPaths
{
    // The private session directory: downloads, the product ini, the new
    // updater of step one, the install commands.
    QString tempDir;
    // The installation that step two changes.
    QString installDir;
    UpdateStep step = UpdateStep::Updater;
    // The release this session installs; also its folder on the file server.
    int version = 0;
    // The chosen channel's file server, ending in "/".
    QString fileServerUrl;
    // How many files are downloaded at once.
    int streams = 6;

    // The URL of name (a "/"-separated path below the release's folder):
    // the file server, the decimal version, "/" and the name, each segment
    // of the name percent-encoded.
    QString fileUrl(const QString &name) const;
    // "updater" or "client", for the run's messages.
    QString stepName() const;
};
