/*
 * Exercises the OwnedPath checks and operations that guard against paths another user could have
 * prepared. These cover judging whether a directory is private, whether a file is a non-link file
 * of this user, making a 0700 directory or a fresh 0600 file without following links, and emptying
 * or removing a private directory without reaching outside it. Each test works in its own
 * ScratchDir. Checks that need a file owned by someone else run fully only as root.
 */
#include "ownedpath.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A uid other than the test's own, used to give files a foreign owner; chown to it succeeds only
// with root privileges.
const uid_t kOtherUser = 65534;

struct DirectoryCase
{
    const char *name;
    std::function<void(const QString &path, const QString &elsewhere)> make;
    // The expected result of isPrivateDirectory for the path that make builds.
    bool isPrivate;
};

class OwnedPathTest : public ::testing::Test
{
protected:
    QString path(const QString &rel) const { return m_Dir.filePath(rel); }
    ScratchDir m_Dir;
};

// Only a real directory of this user that nobody else may write to is
// private; each other shape is what another user could have made first.
TEST_F(OwnedPathTest, PrivateDirectoryIsOnlyTheUsersOwnUnwritableFolder)
{
    const DirectoryCase cases[] = {
        {"own 0700",
         [](const QString &p, const QString &) {
             // Owner-only access is the plainest private directory.
             QDir().mkdir(p);
             ::chmod(qPrintable(p), 0700);
         },
         true},
        {"own 0755",
         [](const QString &p, const QString &) {
             // 0755 still counts as private, because only write access by others disqualifies a
             // directory.
             QDir().mkdir(p);
             ::chmod(qPrintable(p), 0755);
         },
         true},
        {"group-writable",
         [](const QString &p, const QString &) {
             // Group write access alone is enough to reject the directory.
             QDir().mkdir(p);
             ::chmod(qPrintable(p), 0770);
         },
         false},
        {"world-writable",
         [](const QString &p, const QString &) {
             // Sticky or not, a world-writable directory is rejected.
             QDir().mkdir(p);
             ::chmod(qPrintable(p), 01777);
         },
         false},
        {"link to own folder", [](const QString &p, const QString &e) { QFile::link(e, p); },
         false},
        {"plain file", [](const QString &p, const QString &) { writeFile(p, "x"); }, false},
        {"missing", [](const QString &, const QString &) {}, false},
        {"another user's",
         [](const QString &p, const QString &) {
             QDir().mkdir(p);
             ::chmod(qPrintable(p), 0700);
             // Without root the chown fails. Making the folder 0777 keeps the expected false,
             // since a world-writable folder is not private either.
             if (::chown(qPrintable(p), kOtherUser, kOtherUser) != 0)
                 ::chmod(qPrintable(p), 0777); // not root: still not private
         },
         false},
    };
    const QString elsewhere = path("elsewhere");
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ::chmod(qPrintable(elsewhere), 0700);
    // Each case gets its own fresh name, case0, case1 and so on, so no case sees another's
    // leftovers.
    int n = 0;
    for (const DirectoryCase &c : cases) {
        const QString p = path(QString("case%1").arg(n++));
        c.make(p, elsewhere);
        QString reason;
        // The case name in the failure output shows which shape was misjudged.
        EXPECT_EQ(OwnedPath::isPrivateDirectory(p, &reason), c.isPrivate) << c.name;
        // reason must be filled exactly when the directory is rejected, and left empty when it is
        // accepted.
        EXPECT_EQ(reason.isEmpty(), c.isPrivate) << c.name << ": " << qPrintable(reason);
    }
}

TEST_F(OwnedPathTest, OwnedFileRefusesLinksAndOtherUsersFiles)
{
    writeFile(path("mine"), "x");
    QFile::link(path("mine"), path("link"));
    writeFile(path("theirs"), "x");
    // Only root can hand a file to another uid, so the foreign-owner check runs only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(qPrintable(path("theirs")), kOtherUser, kOtherUser), 0);
    }
    EXPECT_TRUE(OwnedPath::isOwnedFile(path("mine")));
    // A symbolic link to the user's own file is still refused.
    EXPECT_FALSE(OwnedPath::isOwnedFile(path("link")));
    EXPECT_FALSE(OwnedPath::isOwnedFile(path("missing")));
    EXPECT_FALSE(OwnedPath::isOwnedFile(path("")));
    if (root) {
        EXPECT_FALSE(OwnedPath::isOwnedFile(path("theirs")));
    }
}

TEST_F(OwnedPathTest, PrivateDirectoryIs0700WhateverTheUmaskAndNeverTakenOver)
{
    // A umask of 0277 would strip bits from a plain mkdir. The result must still be exactly 0700,
    // so the mode must not depend on the umask.
    const mode_t saved = ::umask(0277);
    const bool made = OwnedPath::makePrivateDirectory(path("new"));
    ::umask(saved);
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(::lstat(qPrintable(path("new")), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A name made first, whatever it is, makes the call fail.
    ASSERT_TRUE(QDir().mkdir(path("taken")));
    QFile::link(path("taken"), path("taken-link"));
    EXPECT_FALSE(OwnedPath::makePrivateDirectory(path("taken")));
    EXPECT_FALSE(OwnedPath::makePrivateDirectory(path("taken-link")));
    // Even the directory made by the first call counts as taken, so the call succeeds only when it
    // creates the name itself.
    EXPECT_FALSE(OwnedPath::makePrivateDirectory(path("new")));
}

TEST_F(OwnedPathTest, CreateNewNeverWritesThroughAPlantedLink)
{
    writeFile(path("precious"), "precious");
    // out.log starts as a link to precious. createNew must put a new regular file at the name
    // instead of opening the link's target.
    ASSERT_TRUE(QFile::link(path("precious"), path("out.log")));
    QFile file;
    ASSERT_TRUE(OwnedPath::createNew(file, path("out.log")));
    file.write("log line");
    file.close();
    EXPECT_EQ(readFile(path("precious")), QByteArray("precious"));
    EXPECT_EQ(readFile(path("out.log")), QByteArray("log line"));
    struct stat st;
    ASSERT_EQ(::lstat(qPrintable(path("out.log")), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The new file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(OwnedPathTest, RemoveContentsStaysInsideAndRefusesForeignFolders)
{
    const QString outside = path("outside");
    QDir().mkpath(outside + "/sub");
    writeFile(outside + "/keep", "keep");
    const Snapshot before = snapshot(outside);

    const QString session = path("session");
    ASSERT_TRUE(OwnedPath::makePrivateDirectory(session));
    QDir().mkpath(session + "/a/b");
    writeFile(session + "/a/b/file", "x");
    // Links inside the session point outside, one to a folder and one to a file. Emptying must
    // remove the links themselves, not what they lead to.
    QFile::link(outside, session + "/dirlink");
    QFile::link(outside + "/keep", session + "/a/filelink");

    ASSERT_TRUE(OwnedPath::removeContents(session));
    EXPECT_TRUE(QDir(session).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot));
    // An empty diff against the earlier snapshot proves nothing under outside was touched.
    EXPECT_EQ(diffSnapshots(before, snapshot(outside)), QStringList());

    // A folder anyone may write to, or a link to one, is not emptied.
    ::chmod(qPrintable(outside), 0777);
    // After the chmod to 0777, outside is no longer private and is left as it is.
    EXPECT_FALSE(OwnedPath::removeContents(outside));
    QFile::link(session, path("session-link"));
    writeFile(session + "/x", "x");
    // The call is refused through the link even though the link's target is private. x staying in
    // session proves nothing behind it was removed.
    EXPECT_FALSE(OwnedPath::removeContents(path("session-link")));
    EXPECT_EQ(diffSnapshots(before, snapshot(outside)), QStringList());
    EXPECT_TRUE(QFile::exists(session + "/x"));

    // The second argument also removes the emptied directory itself.
    EXPECT_TRUE(OwnedPath::removeContents(session, true));
    EXPECT_FALSE(QFileInfo::exists(session));
}

} // namespace
