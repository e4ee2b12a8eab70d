/*
 * Drives DownloadFileListTaskSpecification against the fixture's local file server. In each test
 * the served bytes are put below the release version, m_List is filled with matching PlannedFile
 * entries, the task is run and the test waits for it to end. The cases cover an empty list,
 * folders created before any request, a SHA-512 mismatch with one refetch, the stream limit and
 * byte totals mid-download, cancelling, a failure stopping its siblings and an uncreatable folder.
 * A final case uses a plan compiled by MakeDownloadReplaceListFunc from a manifest and an
 * installed tree. Downloads land below m_Temp under each file's downloadName, without its section.
 */
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "eventloop.h"
#include "fileserverfixture.h"
#include "hashes.h"
#include "makedownloadreplacelistfunc.h"
#include "productinilines.h"
#include "releasefolder.h"
#include "scratchdir.h"
#include "sessionpaths.h"
#include "taskrun.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using namespace testsupport;

namespace {

// The release version used both for the served folder and for the session paths; serverPath builds
// request paths from it.
const int kVersion = 12;

// Builds the list and the task, and collects the task's messages in order so tests can check exact
// sequences and counts.
class DownloadList : public FileServerFixture
{
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        m_Paths.version = kVersion;
        // Two streams: the stream test below expects exactly two transfers open at a time.
        m_Paths.streams = 2;
    }

    // Serves data as section/name and returns the matching planned file.
    PlannedFile serve(const QString &section, const QString &name, const QByteArray &data)
    {
        // The file is served as section/name below the version folder, and the PlannedFile carries
        // the SHA-512 and size of the same data, so an unaltered download passes the check.
        const QString rel = section + QLatin1Char('/') + name;
        EXPECT_TRUE(ReleaseFolder(m_Root.path(), kVersion).put(rel, data));
        return PlannedFile::fromFileLine(m_Paths, section, name, sha512Hex(data),
                                         quint64(data.size()));
    }
    // The path the server records for a planned file, version/section/downloadName, for example
    // 12/client/a/b/c.bin.
    QString serverPath(const PlannedFile &e) const
    {
        return QStringLiteral("%1/").arg(kVersion) + e.section + QLatin1Char('/') + e.downloadName;
    }

    std::unique_ptr<DownloadFileListTaskSpecification> makeTask()
    {
        // The task gets the list by pointer; 0.4 is the progress value the folder test expects
        // once the task has finished.
        auto task = std::make_unique<DownloadFileListTaskSpecification>(&m_List, &m_Nam, m_Paths,
                                                                        nullptr, 0.4);
        QObject::connect(task.get(), &TaskSpecification::message,
                         [this](const QString &m) { m_Messages << m; });
        return task;
    }

    QList<PlannedFile> m_List;
    QStringList m_Messages;
};

TEST_F(DownloadList, EmptyListFinishesAtOnce)
{
    auto task = makeTask();
    task->execute();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_EQ(m_Messages, QStringList({QStringLiteral("No downloads needed")}));
}

TEST_F(DownloadList, CreatesFoldersFirstThenFetchesAndChecksEveryFile)
{
    m_List << serve(QStringLiteral("client"), QStringLiteral("a/b/c.bin"), QByteArray(5000, 'c'))
           << serve(QStringLiteral("client"), QStringLiteral("a/d.bin"), QByteArray(7000, 'd'))
           << serve(QStringLiteral("other"), QStringLiteral("e.bin"), QByteArray(9000, 'e'));
    // Records whether the deepest folder existed when the first request reached the server, which
    // shows that folders are made before any fetch.
    bool foldersReady = false;
    QObject::connect(m_Server.get(), &FaultyFileServer::requested, [&] {
        if (m_Server->requests().size() == 1)
            foldersReady = QFileInfo(m_Temp.path() + QStringLiteral("/a/b")).isDir();
    });
    auto task = makeTask();

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);
    EXPECT_TRUE(foldersReady);
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/a/b/c.bin")), QByteArray(5000, 'c'));
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/a/d.bin")), QByteArray(7000, 'd'));
    EXPECT_EQ(readFile(m_Temp.path() + QStringLiteral("/e.bin")), QByteArray(9000, 'e'));
    EXPECT_EQ(m_Messages.value(0), QStringLiteral("Downloading files"));
    EXPECT_DOUBLE_EQ(task->m_Progress, 0.4);
    // Sorted because the two streams may send the requests in any order.
    QStringList requested = m_Server->requests();
    requested.sort();
    // The third entry's section "other" gives 12/other/e.bin, while its local copy still lands at
    // the top of m_Temp.
    EXPECT_EQ(requested,
              QStringList({serverPath(m_List[0]), serverPath(m_List[1]), serverPath(m_List[2])}));
}

// Bytes that fail the manifest's SHA-512 are deleted and fetched once more; a
// second mismatch fails the list, and neither the bytes nor a part file stay.
struct MismatchCase
{
    const char *name;
    // How many of the first answers carry wrong bytes of the right length.
    int wrongAnswers;
    TaskSpecification::TaskState end;
};

// Prints only the name, so gtest output names the case instead of dumping the struct.
void PrintTo(const MismatchCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs the mismatch cases on the list fixture.
class DownloadMismatch : public DownloadList, public ::testing::WithParamInterface<MismatchCase>
{
};

TEST_P(DownloadMismatch, IsFetchedOnceMoreThenFails)
{
    const QByteArray good(6000, 'g');
    m_List << serve(QStringLiteral("s"), QStringLiteral("f.bin"), good);
    // The served file on disk, rewritten by the slot below before each answer is read.
    const QString onServer = ReleaseFolder(m_Root.path(), kVersion).path(QStringLiteral("s/f.bin"));
    // The server reads the file after announcing the request, so each answer
    // can be chosen here.
    QObject::connect(m_Server.get(), &FaultyFileServer::requested, [&] {
        // The request count includes this request. With wrongAnswers 1, the first answer is wrong
        // and the second good; with 2, both are wrong.
        const bool wrong = m_Server->requests().size() <= GetParam().wrongAnswers;
        writeFile(onServer, wrong ? QByteArray(6000, 'w') : good);
    });
    auto task = makeTask();

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, GetParam().end);
    // Either way there are exactly two requests: the fetch and one refetch, never a third.
    EXPECT_EQ(m_Server->requestCount(serverPath(m_List[0])), 2);
    const QString local = m_Temp.path() + QStringLiteral("/f.bin");
    // The failure message names the local path, once for each wrong answer.
    EXPECT_EQ(m_Messages.count(QStringLiteral("Signature check failed for %1").arg(local)),
              GetParam().wrongAnswers);
    if (GetParam().end == TaskSpecification::FINISHED)
        EXPECT_EQ(readFile(local), good);
    else
        EXPECT_FALSE(QFile::exists(local));
    // Neither outcome leaves the part file behind.
    EXPECT_FALSE(QFile::exists(local + QStringLiteral(".ov3_part")));
}

// The lambda names each instance WrongOnce or WrongTwice.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadMismatch,
    ::testing::Values(MismatchCase{"WrongOnce", 1, TaskSpecification::FINISHED},
                      MismatchCase{"WrongTwice", 2, TaskSpecification::FAILED}),
    [](const ::testing::TestParamInfo<MismatchCase> &info) {
        return std::string(info.param.name);
    });

TEST_F(DownloadList, RunsTheConfiguredNumberOfStreamsAndReportsPlannedBytes)
{
    // Each file stalls for good, so its transfer stays open and the open streams can be counted.
    for (const char *name : {"one.bin", "two.bin", "three.bin"}) {
        m_List << serve(QStringLiteral("s"), QString::fromLatin1(name), QByteArray(40000, 'x'));
        m_Server->setPermanentFault(serverPath(m_List.last()), FaultyFileServer::Stall);
    }
    auto task = makeTask();
    task->execute();
    // Waits until both streams are held by the server, then 300 ms more to show that the third
    // file is not requested while two are open.
    ASSERT_TRUE(waitUntil([&] { return m_Server->stalledConnections() == 2; }));
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(m_Server->requests().size(), 2);
    // A stalled answer sends half its body before stopping, so done reaches 40000 only when both
    // halves of 20000 are in.
    ASSERT_TRUE(waitUntil([&] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->getDownloadProgress(done, total, speed, downloading);
        return done == 40000;
    }));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->getDownloadProgress(done, total, speed, downloading);
    EXPECT_TRUE(downloading);
    EXPECT_EQ(done, 40000u);
    // The total counts all three planned files, 3 × 40000, including the one not started.
    EXPECT_EQ(total, 120000u);

    // Cancelling stops both transfers, removes their partial files and starts
    // nothing more.
    task->cancel();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::CANCELED);
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/one.bin")));
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/two.bin")));
    // Waits again to show that cancelling did not let the third file start.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(m_Server->requests().size(), 2);
}

TEST_F(DownloadList, FailedDownloadAbortsItsSiblings)
{
    m_List << serve(QStringLiteral("s"), QStringLiteral("slow.bin"), QByteArray(40000, 's'))
           << serve(QStringLiteral("s"), QStringLiteral("missing.bin"), "m")
           << serve(QStringLiteral("s"), QStringLiteral("never.bin"), "n");
    // slow.bin holds one stream while missing.bin keeps failing, so never.bin can start only after
    // one of them ends.
    m_Server->setPermanentFault(serverPath(m_List[0]), FaultyFileServer::Stall);
    m_Server->setPermanentFault(serverPath(m_List[1]), FaultyFileServer::NotFound);
    auto task = makeTask();

    task->execute();
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    EXPECT_TRUE(m_Messages.contains(QStringLiteral("Unable to download s/missing.bin")));
    EXPECT_TRUE(m_Messages.contains(QStringLiteral("Abort downloading s/slow.bin")));
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/slow.bin")));
    EXPECT_FALSE(QFile::exists(m_Temp.path() + QStringLiteral("/missing.bin")));
    // never.bin is never requested because the failure ends the list first.
    EXPECT_EQ(m_Server->requestCount(serverPath(m_List[2])), 0);
    // m_Subtasks follows the list order: subtask 0 is slow.bin, whose inner download ends FAILED
    // rather than CANCELED, and subtask 2 never starts.
    auto *slow = qobject_cast<DownloadFileTaskSpecification *>(task->m_Subtasks[0]);
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->m_Download->m_TaskState, TaskSpecification::FAILED);
    EXPECT_EQ(task->m_Subtasks[2]->m_TaskState, TaskSpecification::NOT_STARTED);
}

TEST_F(DownloadList, UncreatableFolderFailsBeforeAnyDownload)
{
    // A plain file named a blocks the folder a that a/b.bin needs.
    ASSERT_TRUE(writeFile(m_Temp.path() + QStringLiteral("/a"), "a file, not a folder"));
    m_List << serve(QStringLiteral("s"), QStringLiteral("ok.bin"), "ok")
           << serve(QStringLiteral("s"), QStringLiteral("a/b.bin"), "b");
    auto task = makeTask();
    task->execute();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FAILED);
    // The only message is the folder error, given with the canonical path, so no download message
    // came before it.
    EXPECT_EQ(m_Messages, QStringList({QStringLiteral("Could not create dir %1/a")
                                           .arg(QDir(m_Temp.path()).canonicalPath())}));
    // Waits 100 ms to show that no request follows the failure.
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(m_Server->requests().isEmpty());
}

// Against a served release and an installed tree: the compiled plan fetches
// exactly the files the decision table calls for, and each arrives intact.
TEST_F(DownloadList, CompiledPlanFetchesExactlyWhatIsNeeded)
{
    ScratchDir install;
    ASSERT_TRUE(install.isValid());
    m_Paths.installDir = install.path();
    // m_Paths.step selects the client part of the manifest for the compiler.
    m_Paths.step = UpdateStep::Client;
    // Three streams for the four downloads this plan needs.
    m_Paths.streams = 3;
    const ReleaseFolder folder(m_Root.path(), kVersion);
    const QString release = folder.path(QStringLiteral("client/"));
    auto put = [](const QString &path, const QByteArray &data) {
        EXPECT_TRUE(writeFile(path, data));
    };
    // Packs data under client/ in the release folder; an empty result fails the test and shows the
    // packer's errors.
    auto pack = [&](const QByteArray &data, const QString &package) {
        QString errors;
        const QByteArray packed =
            folder.pack(data, QStringLiteral("client/") + package, true, &errors);
        EXPECT_FALSE(packed.isEmpty()) << errors.toStdString();
        return packed;
    };

    // The contents cover each case. current matches the installed file, missing is not installed,
    // and changed differs. The old library can be patched, while the installed data was edited and
    // matches neither version. cached already lies in the temp folder.
    const QByteArray current(3000, 'c'), missing(70000, 'm'), changedNew(5000, 'n');
    const QByteArray libOld(90000, 'o'), libNew(90000, 'p'), dataNew(120000, 'd');
    const QByteArray cached(4000, 'k');
    put(release + QStringLiteral("bin/current.bin"), current);
    put(release + QStringLiteral("bin/missing.bin"), missing);
    put(release + QStringLiteral("changed.bin"), changedNew);
    put(release + QStringLiteral("cached.bin"), cached);
    const QByteArray libPackage = pack(libNew, QStringLiteral("lib._lzma2_"));
    const QByteArray dataPackage = pack(dataNew, QStringLiteral("data._lzma2_"));
    const QByteArray libPatch = "bytes of the patch from the old to the new library";
    put(release + QStringLiteral("libx_patch_"), libPatch);

    // A package line gives the package hash and size, then the unpacked hash and size, then the
    // installed path. The patch line gives the patch hash and size, then the old library's hash
    // and size, then the path it applies to.
    const QString ini =
        releaseKeys(kVersion, QStringLiteral("client")) + QStringLiteral("[client]\n") +
        QStringLiteral("bin/current.bin = ") + hashAndSize(current) +
        QStringLiteral("\nbin/missing.bin = ") + hashAndSize(missing) +
        QStringLiteral("\nchanged.bin = ") + hashAndSize(changedNew) +
        QStringLiteral("\ncached.bin = ") + hashAndSize(cached) +
        QStringLiteral("\nlib._lzma2_ = ") + hashAndSize(libPackage) + QStringLiteral("::") +
        hashAndSize(libNew) + QStringLiteral("::lib/libx.so\nlibx_patch_ = ") +
        hashAndSize(libPatch) + QStringLiteral("::") + hashAndSize(libOld) +
        QStringLiteral("::lib/libx.so\ndata._lzma2_ = ") + hashAndSize(dataPackage) +
        QStringLiteral("::") + hashAndSize(dataNew) + QStringLiteral("::data/d.dat\n");
    // The manifest goes into the temp folder, where MakeDownloadReplaceListFunc reads it for this
    // client step.
    put(m_Temp.path() + QStringLiteral("/ov3_client_linux_amd64.ini"), ini.toUtf8());
    put(install.path() + QStringLiteral("/bin/current.bin"), current);
    put(install.path() + QStringLiteral("/changed.bin"), "an older changed.bin");
    put(install.path() + QStringLiteral("/lib/libx.so"), libOld);
    put(install.path() + QStringLiteral("/data/d.dat"), "edited by the user");
    // A copy with the right hash already in the temp folder is not fetched again.
    put(m_Temp.path() + QStringLiteral("/cached.bin"), cached);

    DownloadReplaceLists lists;
    MakeDownloadReplaceListFunc compile(m_Paths, &lists);
    ASSERT_TRUE(compile.run());
    // Five of the six installed targets are replaced; only current.bin already matches.
    EXPECT_EQ(lists.replaceList.size(), 5);
    m_List = lists.downloadList;

    auto task = makeTask();
    task->execute();
    // 20 s allowed, since this case fetches several files through three streams.
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*task); }, 20000));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::FINISHED);

    // Only these four are fetched: the library comes through its patch rather than its package,
    // and current and cached are not requested at all.
    QStringList requested = m_Server->requests();
    requested.sort();
    const QString prefix = QStringLiteral("%1/client/").arg(kVersion);
    EXPECT_EQ(requested, QStringList({prefix + QStringLiteral("bin/missing.bin"),
                                      prefix + QStringLiteral("changed.bin"),
                                      prefix + QStringLiteral("data._lzma2_"),
                                      prefix + QStringLiteral("libx_patch_")}));
    // Each planned file, the cached one included, must be in the temp folder under its download
    // name with the hash the plan expects.
    for (const PlannedFile &e : qAsConst(m_List))
        EXPECT_EQ(sha512Hex(readFile(m_Temp.path() + QLatin1Char('/') + e.downloadName)),
                  e.downloadSha512)
            << e.downloadName.toStdString();
    // No file needed a refetch.
    EXPECT_FALSE(
        m_Messages.join(QLatin1Char('\n')).contains(QStringLiteral("Signature check failed")));
}

} // namespace
