#pragma once

#include <QtGlobal>

// How large the files the updater reads whole into memory may be. The
// updater refuses anything above them, and the publisher's tree check holds
// a tree to the same figures, so that a tree it passes is never refused on
// the way in.
namespace ManifestLimits {

// A signed file, the product ini packed or not: its RSA check reads it whole.
constexpr qint64 kMaxSignedFileBytes = 32 * 1024 * 1024;

// The version server's answer, read whole before its signature is checked.
constexpr qint64 kMaxVersionAnswerBytes = 1024 * 1024;

} // namespace ManifestLimits
