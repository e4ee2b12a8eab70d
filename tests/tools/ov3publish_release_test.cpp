// ov3-publish release and serve: the published tree is read back the way the
// updater reads it (its own plan compiler on the unpacked, signature-checked
// product ini) and every planned download is turned into the new file with the
// engine, byte for byte; bad input is refused with one line and leaves nothing.
#include "downloadreplacelists.h"
#include "makedownloadreplacelistfunc.h"
#include "ovpatch.h"
#include "sessionpaths.h"

#include "demokey.h"
#include "hashes.h"
#include "opensslsignature.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace testsupport;

namespace {

// Each PublishRelease case writes an old build, a new build and a command file in SetUp, then runs
// `ov3-publish release` into tree(). The result is read back through the updater's own code:
// ovpatch unpacks and applies, and MakeDownloadReplaceListFunc compiles the plan from SessionPaths
// and the unpacked ini. The refusals form a table of BadInput. Each entry edits the builds or the
// argument list from releaseArgs and names the expected exit code and text; after any refusal the
// tree may hold nothing but the version answer. The last case starts serve and sends raw HTTP
// requests to it.
const QString kFixtures = QStringLiteral(OV3_TEST_DATA_DIR "/ovpatch/ensemble/");
const QString kIni = QStringLiteral("ov3_client_linux_amd64.ini");

// The ovpatch functions take std::string paths, so paths are passed in the file-system encoding.
std::string local(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

class PublishRelease : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        // Two builds: a changed library, a changed, an unchanged, a removed
        // and an added data file, and a program for an install command.
        const QByteArray v1 = readFile(kFixtures + "sample_x64_v1.so");
        // Against the old build, the new one changes the library and readme, keeps same.txt, drops
        // gone.txt and adds table.txt, setup.sh and a name with a non-ASCII letter, a comma, '%'
        // and '='.
        const QByteArray v2 = readFile(kFixtures + "sample_x64_v2.so");
        ASSERT_FALSE(v1.isEmpty());
        ASSERT_TRUE(writeTree(old(), {{"lib/libsample.so", v1},
                                      {"data/readme.txt", "version one\n"},
                                      {"data/same.txt", "unchanged\n"},
                                      {"data/gone.txt", "removed in two\n"}}));
        QByteArray table;
        for (int i = 0; i < 2000; ++i)
            table += "row " + QByteArray::number(i % 7) + "\n";
        ASSERT_TRUE(writeTree(fresh(), {{"lib/libsample.so", v2},
                                        {"data/readme.txt", "version two, a little longer\n"},
                                        {"data/same.txt", "unchanged\n"},
                                        {"data/table.txt", table},
                                        {"setup.sh", "#!/bin/sh\nexit 0\n"},
                                        {QString::fromUtf8("data/Grüße, 100% = ok.txt"),
                                         "a name the INI syntax must escape\n"}}));
        // __OV3_DIR__ in a command becomes the install folder, as the plan check on
        // postInstallList shows. The optional preinstall keeps its argument "check", because a
        // bare optional command is refused.
        ASSERT_TRUE(writeFile(m_Dir.filePath("commands.txt"),
                              "# install commands\n"
                              "postinstall setup.sh mode=install dir=__OV3_DIR__\n"
                              "preinstall optional setup.sh check\n"));
    }

public:
    // The folders of the case, for the table of bad inputs.
    QString old() const { return m_Dir.filePath("old"); }
    QString fresh() const { return m_Dir.filePath("new"); }
    QString tree() const { return m_Dir.filePath("tree"); }
    // Example: versionDir(2) is tree() + "/updater-images/client/2".
    QString versionDir(int version) const
    {
        return tree() + "/updater-images/client/" + QString::number(version);
    }

protected:
    // Every option is followed by its value, which is what replaced() relies on when it swaps the
    // entry after an option.
    QStringList releaseArgs(int version, const QString &channel = "stable") const
    {
        return {"release",
                "--new",
                fresh(),
                "--old",
                old(),
                "--version",
                QString::number(version),
                "--version-string",
                QString::number(version) + ".0",
                "--channel",
                channel,
                "--key",
                demoPrivateKey(),
                "--out",
                tree()};
    }

    // What the tree holds besides the version answer: nothing after a
    // refused release.
    QStringList leftovers() const
    {
        // Hidden entries are included, so this also catches dot-named working files that a run
        // leaves behind.
        return QDir(tree()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    ScratchDir m_Dir;
};

TEST_F(PublishRelease, UpdaterPlanFromThePublishedTreeRebuildsTheNewBuild)
{
    // The link has a relative target inside the build. Release warns about it and publishes it as
    // the file it points to.
    ASSERT_TRUE(QFile::link("readme.txt", fresh() + "/data/readme-link.txt"));
    // Build folders given relative to the working directory.
    QStringList args = releaseArgs(2) << "--commands" << m_Dir.filePath("commands.txt");
    // indexOf finds the first entry equal to the folder; old() and fresh() differ, so each swap
    // hits its own value.
    args[args.indexOf(fresh())] = QDir::current().relativeFilePath(fresh());
    args[args.indexOf(old())] = QDir::current().relativeFilePath(old());
    const ToolRun run = runTool("ov3-publish", args);
    ASSERT_TRUE(succeeded(run));
    const QString err = QString::fromLocal8Bit(run.err);
    EXPECT_TRUE(err.contains("warning: symbolic link data/readme-link.txt is published as the "
                             "file it points to"))
        << run.errText();
    // Without a terminal: one progress line per file.
    EXPECT_TRUE(err.contains(QRegExp("\\[7/7\\] [^\n]+: ")) && !err.contains("[8/"))
        << run.errText();
    EXPECT_TRUE(run.out.contains("full release: ")) << run.out.toStdString();
    // The "from" line must echo the --old argument as given, here the relative path.
    EXPECT_TRUE(run.out.contains("from " + args[args.indexOf("--old") + 1].toUtf8() + ": "))
        << run.out.toStdString();

    // The updater's side: the packed ini unpacks, its signature verifies.
    ScratchDir temp;
    ScratchDir install;
    ASSERT_TRUE(copyTree(old(), install.path()));
    // This mirrors the updater: unpack the packed ini into the temp folder, put the signature
    // beside it, then verify.
    ASSERT_TRUE(ovpatch::UnpackPackage(local(versionDir(2) + "/" + kIni + "._lzma2_"),
                                       local(temp.filePath(kIni))));
    ASSERT_TRUE(QFile::copy(versionDir(2) + "/" + kIni + ".sig", temp.filePath(kIni + ".sig")));
    EXPECT_TRUE(
        succeeded(runTool("ov3-publish", {"verify", demoPublicKey(), temp.filePath(kIni)})));
    // The signed text names its release before the first section.
    EXPECT_TRUE(readFile(temp.filePath(kIni)).startsWith("version = 2\ntype = client\n\n["))
        << readFile(temp.filePath(kIni)).left(80).toStdString();

    // The plan compiler reads the ini and its signature from tempDir and compares them with
    // installDir, which holds a copy of the old build.
    SessionPaths paths;
    paths.step = UpdateStep::Client;
    paths.version = 2;
    paths.tempDir = temp.path();
    paths.installDir = install.path();
    DownloadReplaceLists lists;
    MakeDownloadReplaceListFunc compile(paths, &lists);
    ASSERT_TRUE(compile.run());

    // The QMap sorts by code unit. 'G' (0x47) comes before 'r', and '-' (0x2d) before '.' (0x2e),
    // so "data/Grüße…" comes first and "readme-link.txt" before "readme.txt". same.txt is absent
    // because it is unchanged.
    QMap<QString, PlannedFile> planned;
    for (const PlannedFile &e : lists.replaceList)
        planned.insert(e.installedName, e);
    EXPECT_EQ(planned.keys(),
              QStringList({QString::fromUtf8("data/Grüße, 100% = ok.txt"), "data/readme-link.txt",
                           "data/readme.txt", "data/table.txt", "lib/libsample.so", "setup.sh"}));
    EXPECT_EQ(planned["lib/libsample.so"].kind, PlannedFileKind::Patch);
    // gone.txt exists only in the old build and is planned for deletion.
    ASSERT_EQ(lists.deleteList.size(), 1);
    EXPECT_EQ(lists.deleteList[0].path, "data/gone.txt");
    ASSERT_EQ(lists.postInstallList.size(), 1);
    EXPECT_EQ(lists.postInstallList[0].command, "setup.sh");
    EXPECT_EQ(lists.postInstallList[0].args,
              QStringList({"mode=install", "dir=" + install.path()}));
    EXPECT_TRUE(lists.postInstallList[0].required);
    ASSERT_EQ(lists.preInstallList.size(), 1);
    EXPECT_FALSE(lists.preInstallList[0].required);

    // Every download is on the server with the hash and size its line
    // names, and makes the new build's file the way the updater makes it.
    ASSERT_EQ(lists.downloadList.size(), lists.replaceList.size());
    for (int i = 0; i < lists.downloadList.size(); ++i) {
        const PlannedFile &dl = lists.downloadList[i];
        const PlannedFile &re = lists.replaceList[i];
        const QString served = versionDir(2) + "/client/" + dl.downloadName;
        const QByteArray bytes = readFile(served);
        SCOPED_TRACE(dl.downloadName.toStdString());
        EXPECT_EQ(sha512Hex(bytes), dl.downloadSha512);
        EXPECT_EQ(quint64(bytes.size()), dl.downloadSize);
        const QString rel = re.installedName;
        const QString made = temp.filePath("made");
        // QFile::copy does not overwrite an existing file, so the previous entry's result is
        // removed first.
        QFile::remove(made);
        // A patch is applied to the installed old file, a package is unpacked, and a plain file is
        // copied as served.
        if (re.kind == PlannedFileKind::Patch)
            ASSERT_EQ(
                ovpatch::ApplyEnsemble(local(install.filePath(rel)), local(served), local(made)),
                ovpatch::PS_OK);
        else if (re.kind == PlannedFileKind::Package)
            ASSERT_TRUE(ovpatch::UnpackPackage(local(served), local(made)));
        else
            ASSERT_TRUE(QFile::copy(served, made));
        // For the link, reading the new build's path goes through to readme.txt, which is what the
        // published file must hold.
        EXPECT_EQ(readFile(made), readFile(fresh() + "/" + rel));
    }
    // An install command's program is downloaded under its own name, so it
    // can be started from the download folder.
    EXPECT_EQ(planned["setup.sh"].kind, PlannedFileKind::Plain);

    // The version answer lists the license and then one line per channel, in the form
    // channel:version:version string.
    const ToolRun answer = runTool("ov3-publish", {"versions", "decode", tree() + "/ov3-client-2"});
    EXPECT_EQ(answer.out, "license 0\nstable:2:2.0\n");
    // The answer is signed beside it, as the updater requires.
    EXPECT_TRUE(OpensslSignature::verify(demoPublicKey(), tree() + "/ov3-client-2",
                                         tree() + "/ov3-client-2.sig"));
    // Working files of the run, named with .ov3-publish, must all be gone from the tree after
    // success.
    EXPECT_FALSE(leftovers().join(" ").contains(".ov3-publish"))
        << leftovers().join(" ").toStdString();
}

TEST_F(PublishRelease, VersionAnswerKeepsOtherChannelsAndRefusesAnOlderVersion)
{
    // Beta at 3 is published first and stable at 2 afterwards; the second release keeps the beta
    // line in the answer.
    ASSERT_TRUE(succeeded(runTool("ov3-publish", releaseArgs(3, "beta"))));
    ASSERT_TRUE(succeeded(runTool("ov3-publish", releaseArgs(2))));
    const QString answer = tree() + "/ov3-client-2";
    EXPECT_EQ(runTool("ov3-publish", {"versions", "decode", answer}).out,
              "license 0\nbeta:3:3.0\nstable:2:2.0\n");

    // Not above the channel's version: refused, whatever the folder holds.
    const ToolRun again = runTool("ov3-publish", releaseArgs(1, "beta"));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains("channel beta is at version 3 already")) << again.errText();
    EXPECT_FALSE(QFileInfo::exists(versionDir(1)));
    // --force publishes it and moves the channel back.
    ASSERT_TRUE(succeeded(runTool("ov3-publish", releaseArgs(1, "beta") << "--force")));
    EXPECT_EQ(runTool("ov3-publish", {"versions", "decode", answer}).out,
              "license 0\nbeta:1:1.0\nstable:2:2.0\n");
    // Each new answer comes with its own signature.
    EXPECT_TRUE(OpensslSignature::verify(demoPublicKey(), answer, answer + ".sig"));
    // The signature is saved so that the updater release below can be shown to leave it unchanged
    // byte for byte.
    const QByteArray signature = readFile(answer + ".sig");

    // The updater's release goes into the same version folder and leaves the
    // answer alone.
    ASSERT_TRUE(writeFile(fresh() + "/update", "the updater"));
    // An updater release gets no --old, --version-string or --channel, and must not touch the
    // version answer.
    ASSERT_TRUE(succeeded(
        runTool("ov3-publish", {"release", "--type", "update", "--new", fresh(), "--version", "2",
                                "--key", demoPrivateKey(), "--out", tree()})));
    ScratchDir unpacked;
    ASSERT_TRUE(ovpatch::UnpackPackage(local(versionDir(2) + "/update_linux_amd64.ini._lzma2_"),
                                       local(unpacked.filePath("update.ini"))));
    const QSettings updaterIni(unpacked.filePath("update.ini"), QSettings::IniFormat);
    // The updater ini carries only type and version at top level and a single updater section.
    EXPECT_EQ(updaterIni.childKeys(), QStringList({"type", "version"}));
    EXPECT_EQ(updaterIni.value("version").toString(), "2");
    EXPECT_EQ(updaterIni.value("type").toString(), "update");
    EXPECT_EQ(updaterIni.childGroups(), QStringList({"updater"}));
    EXPECT_TRUE(QFileInfo::exists(versionDir(2) + "/updater/data/table.txt._lzma2_"));
    // The client's ini signature from the earlier stable release is still in the shared version
    // folder.
    EXPECT_TRUE(QFileInfo::exists(versionDir(2) + "/" + kIni + ".sig"));
    EXPECT_EQ(runTool("ov3-publish", {"versions", "decode", answer}).out,
              "license 0\nbeta:1:1.0\nstable:2:2.0\n");
    EXPECT_EQ(readFile(answer + ".sig"), signature);
}

// exitCode is 1 for a refused release and 2 for a usage error; says is text that stderr must
// contain.
struct BadInput
{
    const char *name;
    // Prepares the case below the scratch folder and returns the arguments.
    std::function<QStringList(PublishRelease &, QStringList)> setUp;
    int exitCode;
    const char *says;
};

// Failure output names the case instead of dumping its bytes.
void PrintTo(const BadInput &c, std::ostream *os)
{
    *os << c.name;
}

class PublishReleaseRefuses : public PublishRelease, public ::testing::WithParamInterface<BadInput>
{
};

// The option must be in args: with indexOf giving -1, index 0 would be overwritten. Example:
// replaced(a, "--version", "0") turns "--version 2" into "--version 0".
QStringList replaced(QStringList args, const QString &option, const QString &value)
{
    args[args.indexOf(option) + 1] = value;
    return args;
}

TEST_P(PublishReleaseRefuses, WithOneLineAndNothingWritten)
{
    const BadInput &c = GetParam();
    const ToolRun run = runTool("ov3-publish", c.setUp(*this, releaseArgs(2)));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.errText();
    EXPECT_TRUE(run.err.contains(c.says)) << run.errText();
    // A refusal with exit code 1 prints exactly one line; usage errors may print more.
    if (c.exitCode == 1)
        EXPECT_EQ(run.err.count('\n'), 1) << run.errText();
    EXPECT_FALSE(QFileInfo::exists(tree() + "/updater-images"));
    // Only ov3-client-2 may remain, which the VersionNotAbove case writes before the release runs.
    for (const QString &entry : leftovers())
        EXPECT_EQ(entry, "ov3-client-2");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishReleaseRefuses,
    ::testing::Values(
        BadInput{"MissingFolder",
                 [](PublishRelease &t, QStringList a) {
                     return replaced(a, "--new", t.fresh() + "-missing");
                 },
                 1, "does not exist"},
        BadInput{
            "PublicKey",
            [](PublishRelease &, QStringList a) { return replaced(a, "--key", demoPublicKey()); },
            1, "holds a public key"},
        BadInput{"UnreadableKey",
                 [](PublishRelease &t, QStringList a) {
                     return replaced(a, "--key", t.fresh() + "/no-such-key");
                 },
                 1, "release: Cannot open file for reading: "},
        BadInput{"LinkLeavingTheFolder",
                 [](PublishRelease &t, QStringList a) {
                     // The link points into the old build, outside the new build's folder.
                     QFile::link(t.old() + "/data/gone.txt", t.fresh() + "/data/outside.txt");
                     return a;
                 },
                 1, "symbolic link data/outside.txt in "},
        BadInput{"CommandNotInTheBuild",
                 [](PublishRelease &t, QStringList a) {
                     // c.txt is written beside the build folders in m_Dir and names a program that
                     // the new build lacks.
                     writeFile(t.fresh() + "/../c.txt", "postinstall missing.sh\n");
                     return a << "--commands" << t.fresh() + "/../c.txt";
                 },
                 1, "install command missing.sh is not a file of"},
        BadInput{"OptionalCommandWithoutArguments",
                 [](PublishRelease &t, QStringList a) {
                     writeFile(t.fresh() + "/../c.txt", "preinstall optional setup.sh\n");
                     return a << "--commands" << t.fresh() + "/../c.txt";
                 },
                 1, "line 1: an optional command needs at least one argument"},
        BadInput{"NameReadAsPatch",
                 [](PublishRelease &t, QStringList a) {
                     // A file of the build ends in _patch_, the suffix of published patches.
                     writeFile(t.fresh() + "/odd_patch_", "x");
                     return a;
                 },
                 1, "a name ending in _patch_ is read as a patch"},
        BadInput{"KeyOthersCanRead",
                 [](PublishRelease &t, QStringList a) {
                     const QString key = t.fresh() + "/../exposed.der";
                     writeFile(key, readFile(demoPrivateKey()));
                     // Mode 0640 lets the group read the key, so release refuses it.
                     setMode(key, 0640);
                     return replaced(a, "--key", key);
                 },
                 1, "exposed.der has mode 0640; group or others may access it (chmod 600 "},
        BadInput{"UpdaterDroppedFromTheClient",
                 [](PublishRelease &t, QStringList a) {
                     // The old build gains the updater program while the new build lacks it, so
                     // the client release would drop it.
                     writeFile(t.old() + "/update", "the updater");
                     return a;
                 },
                 1, "lacks update, which "},
        BadInput{"UpdaterTranslationDroppedFromTheClient",
                 [](PublishRelease &t, QStringList a) {
                     writeFile(t.old() + "/translations/update_de.qm", "Aktualisierung");
                     return a;
                 },
                 1, "lacks translations/update_de.qm, which "},
        BadInput{"UpdaterReleaseWithoutTheUpdater",
                 [](PublishRelease &, QStringList a) {
                     // The new build has no file named update, which an updater release needs.
                     return a << "--type"
                              << "update";
                 },
                 1, "holds no file update, the program itself"},
        BadInput{"PackageNameTaken",
                 [](PublishRelease &t, QStringList a) {
                     // A file in the build already has the name release would give to table.txt's
                     // package.
                     writeFile(t.fresh() + "/data/table.txt._lzma2_", "x");
                     return a;
                 },
                 1, "cannot publish data/table.txt beside data/table.txt._lzma2_"},
        BadInput{"WorkingFileName",
                 [](PublishRelease &t, QStringList a) {
                     writeFile(t.fresh() + "/data/readme.txt.ov3_old", "x");
                     return a;
                 },
                 1, "the updater names its working files with .ov3_old"},
        BadInput{"PatchBaseName",
                 [](PublishRelease &t, QStringList a) {
                     // A file named like a patch base ("_old" after another file's name) is
                     // refused.
                     writeFile(t.fresh() + "/lib/libsample.so_old", "x");
                     return a;
                 },
                 1, "cannot publish lib/libsample.so_old beside lib/libsample.so"},
        BadInput{"SessionFileName",
                 [](PublishRelease &t, QStringList a) {
                     writeFile(t.fresh() + "/ov3_client_linux_amd64.ini.sig", "x");
                     return a;
                 },
                 1, "cannot publish ov3_client_linux_amd64.ini.sig: the updater keeps a file"},
        BadInput{"NamesNotUtf8",
                 [](PublishRelease &t, QStringList a) {
                     // Two names that would read as the same text.
                     for (const char *name : {"/data/bad\xff.txt", "/data/bad\xfe.txt"}) {
                         // The bytes 0xff and 0xfe are each invalid UTF-8 and could decode to the
                         // same text, so the names would collide.
                         const QByteArray path = QFile::encodeName(t.fresh()) + name;
                         ::close(::open(path.constData(), O_CREAT | O_WRONLY, 0644));
                     }
                     return a;
                 },
                 1, " is not valid UTF-8"},
        BadInput{"VersionNotAbove",
                 [](PublishRelease &t, QStringList a) {
                     // Stable is set to version 2 beforehand, so releasing 2 again is not above
                     // it.
                     QDir().mkpath(t.tree());
                     runTool("ov3-publish", {"versions", "encode", t.tree() + "/ov3-client-2",
                                             "--license", "1", "--channel", "stable:2:2.0"});
                     return a;
                 },
                 1, "is not above it"},
        BadInput{"NoOut",
                 [](PublishRelease &, QStringList a) { return a.mid(0, a.indexOf("--out")); }, 2,
                 "--out"},
        BadInput{"BadType",
                 [](PublishRelease &, QStringList a) {
                     return a << "--type"
                              << "server";
                 },
                 2, "--type is client or update"},
        BadInput{"ZeroVersion",
                 [](PublishRelease &, QStringList a) { return replaced(a, "--version", "0"); }, 2,
                 "invalid version number"}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return info.param.name; });

// One request over a raw socket; the whole answer as the server sent it.
QByteArray get(quint16 port, const QByteArray &target)
{
    // Returns an empty array when no connection is made within 5 s; otherwise it reads until 5 s
    // pass with no new data.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer;
}

TEST_F(PublishRelease, ServeAnswersFilesOfTheTreeOnly)
{
    ASSERT_TRUE(writeFile(tree() + "/updater-images/client/2/a b.txt", "served bytes"));
    ASSERT_TRUE(writeFile(m_Dir.filePath("secret.txt"), "outside"));
    QProcess server;
    // Port 0 lets the server pick a free port and print it on its first line.
    server.start(toolPath("ov3-publish"), {"serve", tree(), "--port", "0"});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    const QString first = QString::fromLocal8Bit(server.readLine()).trimmed();
    // The port is the last ':'-separated field with '/' removed, so a line ending in ":41234/"
    // gives 41234.
    const quint16 port = first.section(':', -1).remove('/').toUShort();
    ASSERT_NE(port, 0) << first.toStdString();

    const QByteArray found = get(port, "/updater-images/client/2/a%20b.txt");
    EXPECT_TRUE(found.startsWith("HTTP/1.1 200 OK\r\n")) << found.toStdString();
    EXPECT_TRUE(found.endsWith("\r\n\r\nserved bytes")) << found.toStdString();
    // Plain and percent-encoded "..", a folder and a missing file must all answer 404; secret.txt
    // lies beside the tree, not in it.
    for (const QByteArray &target : {QByteArray("/../secret.txt"), QByteArray("/%2e%2e/secret.txt"),
                                     QByteArray("/updater-images"), QByteArray("/missing")})
        EXPECT_TRUE(get(port, target).startsWith("HTTP/1.1 404")) << target.toStdString();
    // The server runs until killed; waitForFinished reaps the process before the scratch folder is
    // removed.
    server.kill();
    server.waitForFinished();
}

} // namespace
