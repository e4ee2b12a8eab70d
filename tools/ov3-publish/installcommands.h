#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The install commands of a release, read from the small description file
// that `release --commands FILE` takes. One command per line:
//
//   preinstall|postinstall [optional] PROGRAM [ARGUMENT...]
//
// Words are separated by blanks; blank lines and lines starting with "#" are
// ignored. PROGRAM is a file of the new build, by its path relative to the
// build folder; the updater starts it from its download folder before
// (preinstall) or after (postinstall) it replaces the installed files, with
// each ARGUMENT prefixed by "--", and "__OV3_DIR__" in an argument replaced by
// the installation directory. A required command that fails fails the
// update; an optional one does not. The product ini joins the arguments with
// "::" inside a comma-separated list, so an argument may contain neither "::"
// nor ","; and it cannot mark a command optional without an argument list, so
// an optional command needs at least one argument.
struct InstallCommand
{
    bool preInstall = false;
    bool optional = false;
    QString program;
    QStringList args;
};

// Parses the description text. False with "LINE: what is wrong" in *error on
// the first malformed line.
bool parseInstallCommands(const QString &text, QList<InstallCommand> *out, QString *error);
