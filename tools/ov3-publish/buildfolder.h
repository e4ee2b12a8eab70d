#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// One build folder as a release sees it: every file below it by its path
// relative to the folder ("/"-separated). The product ini lists files only, so
// a symbolic link stands for the file it points to.
struct BuildFolder
{
    QString root;
    // Relative path to the path the content is read from (the link's target
    // for a symbolic link).
    QMap<QString, QString> files;
    // One line per symbolic link that was published as its target.
    QStringList warnings;
};

// Reads the tree below root into out. False with one line in *error when root
// is not a readable directory, something below it cannot be read or has a
// name that is not valid UTF-8, or a symbolic link is dangling, names a
// directory or leaves the folder: a release must not depend on what lies
// outside its build.
bool scanBuildFolder(const QString &root, BuildFolder *out, QString *error);
