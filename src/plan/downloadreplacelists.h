#pragma once

#include "plannedfile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The plan of one run, compiled from the product ini by
// MakeDownloadReplaceListTaskSpecification and read by the later steps.

// One installed path to remove.
struct DeleteEntry
{
    // Relative to the installation directory.
    QString path;
    // The path is a directory to remove with its contents.
    bool recursive = false;
};

// One program to run before or after the files are replaced.
struct CommandEntry
{
    // File name of the program, relative to the temporary directory.
    QString command;
    // Arguments with "__OV3_DIR__" already replaced by the installation
    // directory.
    QStringList args;
    // A failure of the command fails the update.
    bool required = true;
};

struct DownloadReplaceLists
{
    // The files to fetch: those of the replace list whose download is not
    // already verified in the session directory.
    QList<PlannedFile> downloadList;
    // The installed files to create or change, in the product ini's order.
    QList<PlannedFile> replaceList;
    QList<DeleteEntry> deleteList;
    QList<CommandEntry> preInstallList;
    QList<CommandEntry> postInstallList;

    void clear();
};
