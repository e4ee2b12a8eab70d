/*
 * Drives FileReplaceLeftovers::resolve over each listed state that an interrupted replacement of
 * one file "f" can leave behind. Each case builds its state through crash. resolve is then called
 * with the SHA-512 of New as the hash of the finished file. files() flattens the resulting tree
 * into name and content pairs, which must match the case's after map exactly.
 */
#include "filereplaceleftovers.h"
#include "hashes.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace testsupport;

namespace {

// Old is the content before the replacement and New the content after it; only New's hash is
// handed to resolve.
const QByteArray Old = "old content\n";
const QByteArray New = "new content\n";

// One state an interrupted replacement of "f" can leave behind, and the
// files that must remain once it is settled.
struct LeftoverCase
{
    const char *name;
    std::function<void(const QString &dir)> crash;
    QMap<QString, QByteArray> after;
};

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase>
{
};

QMap<QString, QByteArray> files(const QString &dir)
{
    QMap<QString, QByteArray> result;
    const Snapshot s = snapshot(dir);
    for (auto it = s.begin(); it != s.end(); ++it)
        result.insert(it.key(), it->isDir ? QByteArray("<dir>") : it->content);
    return result;
}

TEST_P(LeftoverTest, IsSettled)
{
    ScratchDir dir;
    GetParam().crash(dir.path());
    // resolve must report success in every case, including the one where there is nothing to
    // settle.
    EXPECT_TRUE(FileReplaceLeftovers::resolve(dir.filePath("f"), sha512Hex(New)));
    EXPECT_EQ(files(dir.path()), GetParam().after);
}

void put(const QString &dir, const QString &name, const QByteArray &bytes)
{
    ASSERT_TRUE(writeFile(dir + "/" + name, bytes));
}

INSTANTIATE_TEST_SUITE_P(
    CrashStates, LeftoverTest,
    ::testing::Values(
        LeftoverCase{"NothingToDo", [](const QString &d) { put(d, "f", Old); }, {{"f", Old}}},
        LeftoverCase{"PartialFilesGo",
                     [](const QString &d) {
                         put(d, "f", Old);
                         // Half-written outputs, part copies and temporaries with any suffix after
                         // f.ov3_new are removed.
                         put(d, "f.ov3_new", "half");
                         put(d, "f.ov3_part", "half");
                         put(d, "f.ov3_new.tmp123_0", "engine output");
                         put(d, "f.ov3_new.ov3_part", "copy");
                         put(d, "f.ov3_old.ov3_part", "backup copy");
                         // A name that only shares the f.ov3_ prefix, or a leftover of another
                         // file such as g, must survive.
                         put(d, "f.ov3_other", "not ours");
                         put(d, "g.ov3_new", "another file's");
                     },
                     {{"f", Old}, {"f.ov3_other", "not ours"}, {"g.ov3_new", "another file's"}}},
        LeftoverCase{"BackupWithoutItsFileIsPutBack",
                     [](const QString &d) { put(d, "f.ov3_old", Old); },
                     {{"f", Old}}},
        LeftoverCase{"BackupBesideTheNewFileGoes",
                     [](const QString &d) {
                         // f already has New's hash, so the replacement is complete and the backup
                         // is obsolete.
                         put(d, "f", New);
                         put(d, "f.ov3_old", Old);
                     },
                     {{"f", New}}},
        LeftoverCase{"BackupLinkedToTheOldFileGoes",
                     [](const QString &d) {
                         // A hard link makes the backup the very same file as f. Dropping it
                         // leaves f with its Old content.
                         put(d, "f", Old);
                         ASSERT_EQ(::link(QFile::encodeName(d + "/f"),
                                          QFile::encodeName(d + "/f.ov3_old")),
                                   0);
                     },
                     {{"f", Old}}},
        LeftoverCase{"BackupCopiedFromTheOldFileGoes",
                     [](const QString &d) {
                         // A backup that is a separate copy with identical content goes as well.
                         put(d, "f", Old);
                         put(d, "f.ov3_old", Old);
                     },
                     {{"f", Old}}},
        LeftoverCase{"UnknownFileGivesWayToTheBackup",
                     [](const QString &d) {
                         // f matches neither New nor the backup, so the backup takes its place.
                         put(d, "f", "something else");
                         put(d, "f.ov3_old", Old);
                     },
                     {{"f", Old}}},
        LeftoverCase{"DirectoryMovedAsideComesBack",
                     [](const QString &d) {
                         // With no f present, the moved-aside directory is put back even though a
                         // complete f.ov3_new exists, and f.ov3_new is discarded.
                         put(d, "f.ov3_old/inner", "kept");
                         put(d, "f.ov3_new", New);
                     },
                     {{"f", "<dir>"}, {"f/inner", "kept"}}},
        LeftoverCase{"DirectoryMovedAsideGoesOnceTheFileIsNew",
                     [](const QString &d) {
                         // Once f holds New, the old directory and everything in it are removed.
                         put(d, "f", New);
                         put(d, "f.ov3_old/inner", "kept");
                     },
                     {{"f", New}}}),
    [](const ::testing::TestParamInfo<LeftoverCase> &info) { return info.param.name; });

} // namespace
