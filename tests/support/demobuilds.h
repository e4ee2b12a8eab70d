#pragma once

#include <QString>

namespace testsupport {

// The demo's build folders below root, made by demo/make-builds.sh from this
// build's updater: "client-1" and "client-2" (a program, a shared library,
// data files, a start script, an install command, and the updater of the same
// version), "update-1" and "update-2" (the updater with its translations,
// different programs). False with the reason in why.
bool makeDemoBuilds(const QString &root, QString *why);

} // namespace testsupport
