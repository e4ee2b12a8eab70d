#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A published tree checked the way the updater will read it once uploaded:
// every signature under the public key, every file a product ini lists
// present with its size and SHA-512, every package unpacking and every patch
// (applied to the given old builds) rebuilding the file it is listed for,
// and nothing in the tree that no manifest lists. Nothing in the tree is
// written; unpacked and patched files go to a private temporary folder.

// One thing wrong with the tree.
struct TreeProblem
{
    // The path as the caller named the tree: TREE/relative, or a key or old
    // build folder when the problem is theirs.
    QString path;
    QString what;
};

struct TreeCheck
{
    // Sorted by path; empty when the tree can be uploaded.
    QList<TreeProblem> problems;
    // Product inis whose signature verified.
    int inis = 0;
    // Files the inis list (packages, patches and plain files).
    int files = 0;
    // Patches applied to a file of an old build.
    int patchesApplied = 0;
    // Patches whose old file no given old build holds, so not applied.
    int patchesUnchecked = 0;
};

// Checks the tree at tree against the public key file publicKey, applying
// patches to the files of oldBuilds (build folders, matched by content).
// Needs initCrypto().
TreeCheck checkPublishedTree(const QString &tree, const QString &publicKey,
                             const QStringList &oldBuilds);
