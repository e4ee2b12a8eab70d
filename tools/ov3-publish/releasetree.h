#pragma once

#include <QString>

// Where a release tree keeps the version answer and the versions: the URL
// paths of the default servers. `release` writes there and `check` reads
// there, so both take the names from here.
inline const QString kVersionAnswer = QStringLiteral("ov3-client-2");
inline const QString kVersionsFolder = QStringLiteral("updater-images/client");
