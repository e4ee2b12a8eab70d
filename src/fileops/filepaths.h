#pragma once

#include <QString>

// The file names that several tasks must agree on, and the one way the
// updater joins a directory and a path below it.
class FilePaths
{
public:
    // A compressed package's file name ends in "." and this suffix; anything
    // else packed is a gzip file.
    static constexpr char PACKAGE_SUFFIX[] = "_lzma2_";
    // dir and path with one "/" between them; none is added when dir ends in
    // one already, so join(dir, QString()) is dir with a trailing "/". path is
    // taken as it is: callers hand in paths that stay below dir.
    static QString join(const QString &dir, const QString &path);
};
