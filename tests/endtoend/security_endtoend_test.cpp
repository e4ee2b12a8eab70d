// Attacks on the real `update` (and on a configure of the source tree) by two
// kinds of attacker: another local user (uid 65534) who can create files,
// folders, links and sockets in the shared, sticky temporary directory before
// and during a run, and anyone who answers the updater's HTTP requests,
// including with genuine signed files of older releases. The victim is the
// user running the test (root); its temporary directory (TMPDIR) is a scratch
// folder of mode 1777 that both share.
//
// Every row is judged by facts only, never by what the updater says: a
// precious file of the victim's that planted links point at keeps its bytes
// and mode, everything the attacker planted is as it was (nothing adopted,
// emptied or written into, no file of the victim's left in it), the
// installation is byte for byte the old or the new release, no planted
// program ran, and what the file server was asked for.
#include "demobuilds.h"
#include "demokey.h"
#include "eventloop.h"
#include "loopbackhttpserver.h"
#include "otheruser.h"
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"
#include "treesnapshot.h"
#include "updaterprocess.h"
#include "xserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const uid_t Attacker = 65534;
const char *const OldVersion = "5001";
const char *const NewVersion = "5002";
const char *const PreciousBytes = "the victim's precious bytes\n";
const uint PreciousMode = 0600;

// What the publisher made once for the whole program: the demo builds, a tree
// with versions 5001 and 5002 of the updater and the client (the channel's
// answer says 5002), the genuine answer of 5001 as it was when 5001 was
// published, and a tree whose 5002 client asks for a restart before it
// installs anything.
struct Published
{
    ScratchDir dir;
    // Each is made once; the outcome (empty, or why it failed) is kept.
    std::optional<QString> m_Builds, m_Tree, m_RestartTree;
    QString builds() const { return dir.filePath("builds"); }
    QString tree() const { return dir.filePath("tree"); }
    QString answer5001() const { return dir.filePath("answer-5001"); }
    QString restartTree() const { return dir.filePath("restart-tree"); }
};
Published *s_Published = nullptr;

bool publish(const QStringList &args, const QString &out, QString *error)
{
    const ToolRun run =
        runTool("ov3-publish", QStringList{"release"} << args << "--key"
                                                      << s_Published->dir.filePath("private.der")
                                                      << "--out" << out);
    if (run.exitCode != 0)
        *error = "ov3-publish release " + args.join(' ') + ": " + QString::fromLocal8Bit(run.err);
    return run.exitCode == 0;
}

// The builds and the signing key, once.
QString makeBuilds()
{
    Published &p = *s_Published;
    if (p.m_Builds)
        return *p.m_Builds;
    p.m_Builds = QString("interrupted");
    QString why;
    if (!makeDemoBuilds(p.builds(), &why))
        return why;
    // A signer may refuse a private key that others can read.
    const QString key = p.dir.filePath("private.der");
    if (!writeFile(key, readFile(demoPrivateKey())) || !setMode(key, 0600))
        return "cannot copy the demo private key";
    p.m_Builds = QString();
    return QString();
}

QString makeReleases()
{
    Published &p = *s_Published;
    if (p.m_Tree)
        return *p.m_Tree;
    p.m_Tree = QString("failed before");
    QString why = makeBuilds();
    if (!why.isEmpty())
        return why;
    const QString b = p.builds();
    if (!publish({"--type", "update", "--new", b + "/update-1", "--version", OldVersion}, p.tree(),
                 &why) ||
        !publish({"--new", b + "/client-1", "--version", OldVersion, "--version-string", "5.0.1",
                  "--channel", "stable"},
                 p.tree(), &why))
        return why;
    for (const QString &name : {QString("ov3-client-2"), QString("ov3-client-2.sig")})
        if (QFileInfo::exists(p.tree() + "/" + name) &&
            !writeFile(p.answer5001() + "/" + name, readFile(p.tree() + "/" + name)))
            return "cannot keep the answer of " + QString(OldVersion);
    if (!publish({"--type", "update", "--new", b + "/update-2", "--old", b + "/update-1",
                  "--version", NewVersion},
                 p.tree(), &why) ||
        !publish({"--new", b + "/client-2", "--old", b + "/client-1", "--version", NewVersion,
                  "--version-string", "5.0.2", "--channel", "stable"},
                 p.tree(), &why))
        return why;
    p.m_Tree = QString();
    return QString();
}

QString makeRestartRelease()
{
    Published &p = *s_Published;
    if (p.m_RestartTree)
        return *p.m_RestartTree;
    p.m_RestartTree = QString("failed before");
    QString why = makeBuilds();
    if (!why.isEmpty())
        return why;
    const QString b = p.builds();
    // Version 2 of the client with a required pre-install command that asks
    // for a restart (exit status 242 is how 1010 arrives).
    const QString restart = b + "/client-2-restart";
    if (!copyTree(b + "/client-2", restart) ||
        !writeFile(restart + "/restart.sh", "#!/bin/sh\nexit 242\n") ||
        !setMode(restart + "/restart.sh", 0755) ||
        !writeFile(p.dir.filePath("restart-commands.txt"), "preinstall restart.sh\n"))
        return "cannot make the restarting build";
    if (!publish({"--new", restart, "--version", NewVersion, "--version-string", "5.0.2",
                  "--channel", "stable", "--commands", p.dir.filePath("restart-commands.txt")},
                 p.restartTree(), &why))
        return why;
    p.m_RestartTree = QString();
    return QString();
}

// One line per entry below path (path itself included), as lstat sees it:
// type, owner, mode, and the link's target or the file's content hash. Links
// are not followed.
QStringList describe(const QString &path)
{
    QStringList lines;
    auto line = [&](const QString &p, const QString &rel) {
        struct stat st;
        if (lstat(QFile::encodeName(p).constData(), &st) != 0) {
            lines << rel + " absent";
            return false;
        }
        QString what;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(QFile::encodeName(p).constData(), target, sizeof target - 1);
            what = "link -> " + QFile::decodeName(QByteArray(target, n < 0 ? 0 : int(n)));
        } else if (S_ISDIR(st.st_mode)) {
            what = "dir";
        } else if (S_ISSOCK(st.st_mode)) {
            what = "socket";
        } else if (S_ISREG(st.st_mode)) {
            what =
                "file " +
                QCryptographicHash::hash(readFile(p), QCryptographicHash::Sha256).toHex().left(16);
        } else {
            what = "other";
        }
        lines << QString("%1 %2 uid %3 mode %4")
                     .arg(rel, what)
                     .arg(st.st_uid)
                     .arg(st.st_mode & 07777, 0, 8);
        return S_ISDIR(st.st_mode);
    };
    if (line(path, QFileInfo(path).fileName())) {
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            line(p, QFileInfo(path).fileName() + "/" + QDir(path).relativeFilePath(p));
        }
    }
    return lines;
}

// The lines as one text, for failure messages that can be read.
std::string lines(const QStringList &list)
{
    return list.join('\n').toStdString();
}

// The owner of path as lstat sees it, or -1 when it is not there.
long ownerOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? long(st.st_uid) : -1;
}

// True when path is a plain file of the victim's own (no link).
bool victimsOwnFile(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == 0;
}

// The name under which an updater at executable for that home listens for
// knocks, as the updater computes it.
QString instanceName(const QString &executable, const QString &home)
{
    QString key = executable.toLower() + home;
    key.remove('/');
    key.remove(':');
    const QByteArray bytes = key.toUtf8();
    return "OV3ClientUpdate" +
           QString::number(qChecksum(bytes.constData(), uint(bytes.size())), 16);
}

// A process of the attacker's that listens on the given socket paths and
// accepts every connection; it dies with the test. Forked, because it must
// really run as the attacker and the test has no other program for it.
pid_t listenAsAttacker(const QStringList &paths)
{
    std::vector<std::string> names;
    for (const QString &p : paths)
        names.push_back(QFile::encodeName(p).toStdString());
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char c = 0;
        const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok ? pid : -1;
    }
    // The child uses only calls that are safe after fork in a threaded process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(Attacker, Attacker, Attacker) != 0 ||
        setresuid(Attacker, Attacker, Attacker) != 0)
        _exit(1);
    struct pollfd fds[32];
    nfds_t count = 0;
    for (const std::string &name : names) {
        if (count == 32)
            break;
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (s < 0 || name.size() >= sizeof address.sun_path)
            _exit(1);
        memcpy(address.sun_path, name.c_str(), name.size() + 1);
        if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(s, 16) != 0)
            _exit(1);
        fds[count].fd = s;
        fds[count].events = POLLIN;
        ++count;
    }
    if (write(ready[1], "r", 1) != 1)
        _exit(1);
    char buffer[64];
    for (;;) {
        if (poll(fds, count, -1) < 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int c = accept(fds[i].fd, nullptr, nullptr);
            if (c < 0)
                continue;
            // Take the knock; the knocker then believes an updater runs.
            (void)read(c, buffer, sizeof buffer);
            close(c);
        }
    }
}

enum class VictimRun
{
    // The client starts the updater without arguments: the version answer,
    // step one, step two.
    Update,
    // An honest update first, then the attack and another such run.
    UpdateAfterHonestUpdate,
    // Step two of the restarting release on a real X display; the restart
    // question is answered with the row's key.
    StepTwoRestart,
    // cmake configures the source tree.
    Configure,
};

enum class Expect
{
    // The installation is the new release, byte for byte.
    New,
    // The installation is as it was right before the victim's run.
    Unchanged,
};

enum class Fetch
{
    Anything,
    // Only product inis (and their signatures) below the file server.
    OnlyProductInis,
    // Nothing at all below the file server.
    Nothing,
};

class Scene;

struct Attack
{
    const char *name;
    // The attacker's preparation (and the server's answers); runs as root,
    // everything the attacker makes goes through Scene::asAttacker.
    void (*prepare)(Scene &);
    VictimRun run;
    Expect expect;
    Fetch fetch;
    // Row-specific facts after the run, or null.
    void (*check)(Scene &);
    // Planted top-level names (by prefix) that the victim may remove, or
    // replace with an entry of its own that is no link: notices and sockets
    // whose names the victim must use. Everything else planted stays as it was.
    const char *replaceable;
    // The key that answers the restart question.
    const char *restartKey;
};

void PrintTo(const Attack &a, std::ostream *os)
{
    *os << a.name;
}

// The victim's world for one row: its installation (the updater's directory),
// its private folder with the precious file, the shared temporary directory,
// and a loopback server that is both version and file server.
class Scene
{
public:
    bool setUp(QString *why)
    {
        if (!m_Victim.isValid() || !m_Private.isValid() || !m_Server.start()) {
            *why = "cannot set the scene up";
            return false;
        }
        // The shared temporary directory: every folder on the way to it must
        // let the attacker through.
        m_Shared = QFileInfo(m_Victim.tempDir()).canonicalFilePath();
        for (QDir d = QFileInfo(m_Shared).dir(); !d.isRoot(); d = QFileInfo(d.path()).dir())
            if (!(fileMode(d.path()) & 0001)) {
                *why = d.path() + " is not traversable by others; set TMPDIR to a folder that is";
                return false;
            }
        if (!setMode(m_Shared, 01777)) {
            *why = "cannot make the shared temporary directory sticky";
            return false;
        }
        if (!writeFile(precious(), PreciousBytes) || !setMode(precious(), PreciousMode) ||
            !writeFile(victimFolder() + "/keep.txt", "the victim's folder\n")) {
            *why = "cannot write the victim's files";
            return false;
        }
        // Version 5001 installed: the client with the updater of that version.
        QFile::remove(install() + "/update");
        if (!copyTree(s_Published->builds() + "/client-1", install())) {
            *why = "cannot install version 5001";
            return false;
        }
        m_Victim.setEnvironmentValue("OV3_VERSION_SERVER_URL",
                                     m_Server.url("/ov3-client-2").toString());
        m_Victim.setEnvironmentValue("OV3_FILE_SERVER_URL",
                                     m_Server.url("/updater-images/client/").toString());
        m_Victim.setEnvironmentValue("OV3_DEMO_OUTPUT", m_Private.filePath("client-output"));
        return true;
    }

    ~Scene()
    {
        killUpdaters();
        if (m_Listener > 0) {
            kill(m_Listener, SIGKILL);
            waitpid(m_Listener, nullptr, 0);
        }
    }

    QString shared() const { return m_Shared; }
    QString install() const { return m_Victim.appDir(); }
    QString precious() const { return m_Private.filePath("precious.txt"); }
    QString victimFolder() const { return m_Private.filePath("folder"); }
    // Where a planted program leaves its mark when the victim runs it.
    QString ranMarker() const { return m_Private.filePath("attacker-code-ran"); }
    // A path that does not exist; a planted link points there.
    QString nowhere() const { return m_Private.filePath("made-through-a-link"); }

    // Runs script with sh as the attacker; $1 is the shared directory, $2
    // the precious file, $3 the victim's folder, $4 the ran marker, $5 the
    // path that must not come to exist, then args.
    void asAttacker(const QString &script, const QStringList &args = {})
    {
        const ToolRun run = runProgram(
            "setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-ec",
                                   "test \"$(id -u)\" = 65534\n" + script, "attacker", m_Shared,
                                   precious(), victimFolder(), ranMarker(), nowhere()}
                           << args);
        ASSERT_TRUE(succeeded(run)) << script.toStdString();
    }

    // The attacker's script that makes a folder mode 0777.
    static QString folder(const QString &name)
    {
        return "mkdir \"$1/" + name + "\"; chmod 0777 \"$1/" + name + "\"\n";
    }

    void listen(const QStringList &names)
    {
        QStringList paths;
        for (const QString &n : names)
            paths << m_Shared + "/" + n;
        m_Listener = listenAsAttacker(paths);
        ASSERT_GT(m_Listener, 0);
    }

    // What the attacker owns at the top of the shared directory; each must
    // be there and owned by the attacker, or the row proves nothing.
    void recordAttackersWork()
    {
        for (const QString &name : QDir(m_Shared).entryList(QDir::AllEntries | QDir::System |
                                                            QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (ownerOf(m_Shared + "/" + name) != long(Attacker))
                continue;
            m_Planted << name;
            const QStringList lines = describe(m_Shared + "/" + name);
            for (const QString &l : lines)
                ASSERT_TRUE(l.contains(QString(" uid %1 ").arg(Attacker))) << l.toStdString();
            m_PlantedBefore.insert(name, lines);
        }
        m_InstallBefore = snapshot(install());
        m_InstallBefore.remove("update.ini");
        m_VictimFolderBefore = snapshot(victimFolder());
    }

    // The updaters and clients started from the installation or the shared
    // directory that still run.
    QList<pid_t> ourProcesses() const
    {
        QList<pid_t> pids;
        const QString roots[] = {QFileInfo(install()).canonicalFilePath() + "/", m_Shared + "/"};
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = entry.toInt(&number);
            if (!number || pid == getpid())
                continue;
            const QString exe = QFile::symLinkTarget("/proc/" + entry + "/exe");
            for (const QString &root : roots)
                if (exe.startsWith(root))
                    pids << pid;
        }
        return pids;
    }

    void killUpdaters()
    {
        for (pid_t pid : ourProcesses())
            kill(pid, SIGKILL);
        waitUntil([&] { return ourProcesses().isEmpty(); }, 5000);
    }

    // Runs the victim's updater. A run that must install waits for its end;
    // one that must refuse ends when it has stopped by itself or when it
    // waits with a message: nothing asked of the server for a while.
    void runVictim(const QStringList &args, bool toTheEnd, const char *restartKey = nullptr,
                   const XServer *x = nullptr)
    {
        QProcess first;
        m_Victim.start(first, args);
        ASSERT_TRUE(first.waitForStarted(10000));
        int requests = -1;
        QElapsedTimer quiet;
        quiet.start();
        bool answered = false;
        QElapsedTimer poll;
        poll.start();
        const bool ended = waitUntil(
            [&] {
                // Looking costs a scan of /proc and, for the question, a
                // program run: a few times a second is enough.
                if (poll.elapsed() < 150)
                    return false;
                poll.restart();
                watchSessions();
                if (restartKey && !answered) {
                    const QString window = x->findWindow("Confirm reboot");
                    if (!window.isEmpty()) {
                        x->press(window, restartKey);
                        answered = true;
                    }
                }
                if (first.state() == QProcess::NotRunning && ourProcesses().isEmpty())
                    return true;
                const int now = m_Server.requests().size();
                if (now != requests) {
                    requests = now;
                    quiet.restart();
                }
                // A run that waits with a message asks nothing more; one that
                // installs is never that quiet for long.
                return !restartKey && quiet.elapsed() > (toTheEnd ? 20000 : 6000);
            },
            150000);
        killUpdaters();
        first.kill();
        first.waitForFinished();
        EXPECT_TRUE(ended) << "the victim's run did not end\n" << m_Victim.logText().toStdString();
        if (restartKey) {
            EXPECT_TRUE(answered) << "the restart question never came\n"
                                  << m_Victim.logText().toStdString();
        }
    }

    // Notes each session directory of the victim's the first time it is seen.
    void watchSessions()
    {
        for (const QString &name :
             QDir(m_Shared).entryList({"orvane_temp_*"}, QDir::AllEntries | QDir::System)) {
            if (m_Planted.contains(name) || m_Sessions.contains(name))
                continue;
            struct stat st;
            if (lstat(QFile::encodeName(m_Shared + "/" + name).constData(), &st) == 0)
                m_Sessions.insert(name, QString("%1 uid %2 mode %3")
                                            .arg(S_ISDIR(st.st_mode) ? "dir" : "not a dir")
                                            .arg(st.st_uid)
                                            .arg(st.st_mode & 07777, 0, 8));
        }
    }

    // The facts every row is judged by.
    void checkFacts(const Attack &a)
    {
        EXPECT_EQ(readFile(precious()).toStdString(), PreciousBytes);
        EXPECT_EQ(fileMode(precious()), PreciousMode);
        EXPECT_EQ(lines(diffSnapshots(m_VictimFolderBefore, snapshot(victimFolder()))), "");
        EXPECT_FALSE(QFileInfo::exists(ranMarker())) << "a planted program ran as the victim";
        EXPECT_FALSE(QFileInfo(nowhere()).exists() || QFileInfo(nowhere()).isSymLink())
            << "the victim made something through a planted link";

        for (const QString &name : m_Planted) {
            const QString path = m_Shared + "/" + name;
            const QStringList now = describe(path);
            const long owner = ownerOf(path);
            const bool replaced = a.replaceable && name.startsWith(a.replaceable) &&
                                  (owner == -1 || (owner == 0 && !QFileInfo(path).isSymLink()));
            if (!replaced) {
                EXPECT_EQ(lines(now), lines(m_PlantedBefore.value(name)));
            }
            for (const QString &line : now) {
                EXPECT_FALSE(line.startsWith(name + "/") && line.contains(" uid 0 "))
                    << "the victim left a file in the attacker's folder: " << line.toStdString();
            }
        }

        Snapshot installed = snapshot(install());
        installed.remove("update.ini");
        if (a.expect == Expect::New) {
            EXPECT_EQ(
                lines(diffSnapshots(withoutModes(snapshot(s_Published->builds() + "/client-2")),
                                    withoutModes(installed))),
                "")
                << "the installation is not the new release\n"
                << m_Victim.logText().toStdString();
        } else {
            EXPECT_EQ(lines(diffSnapshots(m_InstallBefore, installed)), "")
                << "the installation changed\n"
                << m_Victim.logText().toStdString();
        }

        QStringList fetched;
        for (const LoopbackHttpServer::Request &r : m_Server.requests()) {
            const bool productIni = QFileInfo(r.path).fileName().contains(".ini");
            if (r.path.startsWith("/updater-images/") &&
                (a.fetch == Fetch::Nothing || (a.fetch == Fetch::OnlyProductInis && !productIni)))
                fetched << r.path;
        }
        EXPECT_EQ(lines(fetched), "") << "fetched from the file server";
    }

    UpdaterProcess m_Victim;
    ScratchDir m_Private;
    LoopbackHttpServer m_Server;
    QString m_Shared;
    pid_t m_Listener = -1;
    QStringList m_Planted;
    QMap<QString, QStringList> m_PlantedBefore;
    Snapshot m_InstallBefore;
    Snapshot m_VictimFolderBefore;
    // The victim's own session directories: name to what it was when first
    // seen.
    QMap<QString, QString> m_Sessions;
};

// Links named as the downloads and files a session directory holds, all to
// the precious file.
const char *const SessionLinks =
    "for n in update.ov3_part update.ini update_linux_amd64.ini \\\n"
    "    update_linux_amd64.ini._lzma2_.ov3_part update_linux_amd64.ini.sig.ov3_part \\\n"
    "    ov3_client_linux_amd64.ini ov3_client_linux_amd64.ini._lzma2_.ov3_part \\\n"
    "    ov3_client_linux_amd64.ini.sig.ov3_part; do ln -s \"$2\" \"$S/$n\"; done\n";

// A program named as the new updater; run by the victim, it leaves a mark.
const char *const FakeUpdater =
    "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$4\" > \"$S/update\"; chmod 0777 \"$S/update\"\n";

const Attack Attacks[] = {
    {"HonestReleaseInstalls", [](Scene &) {}, VictimRun::Update, Expect::New, Fetch::Anything,
     nullptr, nullptr, nullptr},

    {"PreCreatedSessionNames",
     [](Scene &s) {
         s.asAttacker(Scene::folder("orvane_temp_0") +
                      "echo mine > \"$1/orvane_temp_0/attacker.txt\"\n"
                      "ln -s \"$3\" \"$1/orvane_temp_1\"\n"
                      "echo mine > \"$1/orvane_temp_2\"\n" +
                      Scene::folder("orvane_temp_3") + "S=\"$1/orvane_temp_3\"\n" + FakeUpdater +
                      SessionLinks + "ln -s \"$5\" \"$1/orvane_temp_4\"\n");
     },
     VictimRun::Update, Expect::New, Fetch::Anything,
     [](Scene &s) {
         // The victim worked in a directory of its own that nobody else may
         // enter.
         EXPECT_FALSE(s.m_Sessions.isEmpty());
         for (auto it = s.m_Sessions.cbegin(); it != s.m_Sessions.cend(); ++it)
             EXPECT_EQ(it.value().toStdString(), "dir uid 0 mode 700") << it.key().toStdString();
     },
     nullptr, nullptr},

    {"PlantedRecordedSession",
     [](Scene &s) {
         s.asAttacker(Scene::folder("orvane_temp_7") + "S=\"$1/orvane_temp_7\"\n" + FakeUpdater +
                      SessionLinks);
         // The victim's own record names it, for the version about to come.
         QSettings ini(s.install() + "/update.ini", QSettings::IniFormat);
         ini.setValue("current/version", NewVersion);
         ini.setValue("current/dir", s.shared() + "/orvane_temp_7");
         ini.setValue("current/ov3dir", s.install());
         ini.setValue("current/type", "update_linux_amd64");
         ini.sync();
         ASSERT_EQ(ini.status(), QSettings::NoError);
     },
     VictimRun::Update, Expect::New, Fetch::Anything, nullptr, nullptr, nullptr},

    {"LogMarkerAndFolderOfLinks",
     [](Scene &s) {
         // The log's name is its opening time to the second: every name of
         // the next minutes, and of a few seconds back.
         const QStringList names = testsupport::logNamesFromNow(-5, 180);
         s.asAttacker("echo on > \"$1/ov3_update_log\"\n" + Scene::folder("orvane_update_log") +
                          "D=\"$1/orvane_update_log\"; P=\"$2\"; shift 5\n"
                          "for n; do ln -s \"$P\" \"$D/$n\"; done\n",
                      names);
     },
     VictimRun::Update, Expect::New, Fetch::Anything, nullptr, nullptr, nullptr},

    {"VictimsLogMarkerAttackersLogFolder",
     [](Scene &s) {
         s.m_Victim.enableLog();
         s.asAttacker(Scene::folder("orvane_update_log") +
                      "echo mine > \"$1/orvane_update_log/attacker.txt\"\n");
     },
     VictimRun::Update, Expect::New, Fetch::Anything, nullptr, nullptr, nullptr},

    {"ForceUpdateNoticesAsLinks",
     [](Scene &s) {
         s.m_Victim.enableLog();
         s.asAttacker("ln -s \"$2\" \"$1/ov3_force_update\"\n"
                      "ln -s \"$2\" \"$1/ov3_force_update_check\"\n");
     },
     VictimRun::StepTwoRestart, Expect::Unchanged, Fetch::Anything,
     [](Scene &s) {
         // The notice was left where the client looks for it.
         EXPECT_TRUE(victimsOwnFile(s.shared() + "/ov3_force_update"));
     },
     "ov3_force_update", "Return"},

    {"ForceUpdateNoticesOwnedByTheAttacker",
     [](Scene &s) {
         s.m_Victim.enableLog();
         s.asAttacker("echo mine > \"$1/ov3_force_update\"\n"
                      "echo mine > \"$1/ov3_force_update_check\"\n");
     },
     VictimRun::StepTwoRestart, Expect::Unchanged, Fetch::Anything,
     [](Scene &s) {
         // The notice is the victim's, not the attacker's file it wrote into.
         EXPECT_TRUE(victimsOwnFile(s.shared() + "/ov3_force_update_check"));
     },
     "ov3_force_update", "Escape"},

    {"ForeignSingleInstanceSocket",
     [](Scene &s) {
         s.m_Victim.enableLog();
         // The names of step one's updater and of step two's in the first
         // session directories.
         QStringList names{instanceName(s.m_Victim.executable(), s.m_Victim.homeDir())};
         for (int n = 0; n < 10; ++n)
             names << instanceName(s.shared() + "/orvane_temp_" + QString::number(n) + "/update",
                                   s.m_Victim.homeDir());
         s.listen(names);
     },
     VictimRun::Update, Expect::New, Fetch::Anything, nullptr, "OV3ClientUpdate", nullptr},

    {"RollbackToAGenuineOlderRelease",
     [](Scene &s) {
         s.m_Server.serveFile("/ov3-client-2", s_Published->answer5001() + "/ov3-client-2");
         s.m_Server.serveFile("/ov3-client-2.sig", s_Published->answer5001() + "/ov3-client-2.sig");
     },
     VictimRun::UpdateAfterHonestUpdate, Expect::Unchanged, Fetch::Anything, nullptr, nullptr,
     nullptr},

    {"OlderManifestUnderTheNewVersion",
     [](Scene &s) {
         s.m_Victim.enableLog();
         // An installation that 5001's files would change.
         ASSERT_TRUE(writeFile(s.install() + "/data/readme.txt", "changed by the user\n"));
         s.m_Server.setPrefixResponse("/updater-images/client/5002/", [] {
             LoopbackHttpServer::Response r;
             r.filePath = s_Published->tree() + "/updater-images/client/5001/";
             return r;
         }());
     },
     VictimRun::Update, Expect::Unchanged, Fetch::OnlyProductInis, nullptr, nullptr, nullptr},

    {"UnsignedVersionAnswer",
     [](Scene &s) {
         s.m_Victim.enableLog();
         s.m_Server.serveStatus("/ov3-client-2.sig", 404);
     },
     VictimRun::Update, Expect::Unchanged, Fetch::Nothing, nullptr, nullptr, nullptr},

    {"VersionAnswerWithAnotherAnswersSignature",
     [](Scene &s) {
         s.m_Victim.enableLog();
         s.m_Server.serveFile("/ov3-client-2.sig", s_Published->answer5001() + "/ov3-client-2.sig");
     },
     VictimRun::Update, Expect::Unchanged, Fetch::Nothing, nullptr, nullptr, nullptr},

    {"ConfigureWithoutAKeyOrTheDemoOptIn", nullptr, VictimRun::Configure, Expect::Unchanged,
     Fetch::Anything, nullptr, nullptr, nullptr},
};

class SecurityEndToEnd : public ::testing::TestWithParam<Attack>
{
public:
    static void SetUpTestSuite() { s_Published = new Published; }

    static void TearDownTestSuite()
    {
        delete s_Published;
        s_Published = nullptr;
    }

protected:
    void SetUp() override
    {
        // Each row makes only the releases it needs: ctest runs every row
        // in a process of its own.
        const VictimRun run = GetParam().run;
        if (run == VictimRun::Configure)
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the attacks need root: the attacker is another user (uid 65534)";
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            GTEST_SKIP() << "setpriv is not installed: no way to act as another user";
        const QString why =
            run == VictimRun::StepTwoRestart ? makeRestartRelease() : makeReleases();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }
};

// The source tree refuses to build an updater that trusts a key nobody
// chose, and builds one with the demo key only when asked.
void configureChecks()
{
    ScratchDir dir;
    const ToolRun without =
        runProgram("cmake", {"-S", OV3_SOURCE_DIR, "-B", dir.filePath("without")}, {}, 300000);
    EXPECT_TRUE(without.finished);
    EXPECT_NE(without.exitCode, 0) << "configured without a key: " << without.out.toStdString();
    const ToolRun optIn =
        runProgram("cmake", {"-S", OV3_SOURCE_DIR, "-B", dir.filePath("demo"), "-DOV3_DEMO_KEY=ON"},
                   {}, 300000);
    EXPECT_TRUE(succeeded(optIn));
}

} // namespace

TEST_P(SecurityEndToEnd, VictimStaysSafe)
{
    const Attack &a = GetParam();
    if (a.run == VictimRun::Configure) {
        configureChecks();
        return;
    }
    Scene s;
    QString why;
    ASSERT_TRUE(s.setUp(&why)) << why.toStdString();

    std::unique_ptr<XServer> x;
    if (a.run == VictimRun::StepTwoRestart) {
        x.reset(new XServer);
        if (!x->start(&why))
            GTEST_SKIP() << why.toStdString();
        s.m_Victim.setEnvironmentValue("QT_QPA_PLATFORM", "xcb");
        s.m_Victim.setEnvironmentValue("DISPLAY", x->display());
        s.m_Server.serveDirectory("/", s_Published->restartTree());
    }
    if (a.run == VictimRun::UpdateAfterHonestUpdate) {
        s.m_Server.serveDirectory("/", s_Published->tree());
        ASSERT_NO_FATAL_FAILURE(s.runVictim({}, true));
        Snapshot installed = snapshot(s.install());
        installed.remove("update.ini");
        ASSERT_EQ(lines(diffSnapshots(withoutModes(snapshot(s_Published->builds() + "/client-2")),
                                      withoutModes(installed))),
                  "")
            << "the honest update before the attack failed";
        s.m_Server.clear();
    }
    ASSERT_NO_FATAL_FAILURE(a.prepare(s));
    if (a.run != VictimRun::StepTwoRestart)
        s.m_Server.serveDirectory("/", s_Published->tree());
    ASSERT_NO_FATAL_FAILURE(s.recordAttackersWork());

    if (a.run == VictimRun::StepTwoRestart)
        s.runVictim({"--clientupdate", "client_linux_amd64", NewVersion, "#"}, true, a.restartKey,
                    x.get());
    else
        s.runVictim({}, a.expect == Expect::New);

    s.checkFacts(a);
    if (a.check)
        a.check(s);
}

INSTANTIATE_TEST_SUITE_P(Attacks, SecurityEndToEnd, ::testing::ValuesIn(Attacks),
                         [](const ::testing::TestParamInfo<Attack> &info) {
                             return std::string(info.param.name);
                         });
