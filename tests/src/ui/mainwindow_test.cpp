// The main window in-process with the offscreen platform. Modal boxes are
// answered from a timer that finds them as the active modal widget.
#include "applicationdirlock.h"
#include "configuration.h"
#include "demokey.h"
#include "eventloop.h"
#include "loopbackhttpserver.h"
#include "mainwindow.h"
#include "otheruser.h"
#include "ov3settings.h"
#include "scratchdir.h"
#include "steptwofixture.h"
#include "testfiles.h"
#include "updateengine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::waitUntil;

namespace {

// Presses the given button of every message box that becomes modal while it
// exists and remembers the boxes' titles and texts.
class BoxAnswerer
{
public:
    // A modal message box runs its own event loop, and this timer keeps firing inside it. The box
    // is therefore found and answered while the code that opened it is still blocked.
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : m_Answer(answer)
    {
        QObject::connect(&m_Timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // m_Last stops a box that is still the active modal widget on a later tick from being
            // recorded and clicked a second time.
            if (!box || box == m_Last)
                return;
            m_Last = box;
            m_Seen << box->windowTitle() + ": " + box->text();
            // A box without the wanted button is still recorded but left open. A Yes answerer
            // meeting an Ok-only box will therefore not dismiss it.
            if (QAbstractButton *button = box->button(m_Answer))
                button->click();
        });
        // Answering stops when the answerer is destroyed. The close test relies on this to switch
        // from a No answerer to a Yes one.
        m_Timer.start(20);
    }
    QStringList seen() const { return m_Seen; }

private:
    QMessageBox::StandardButton m_Answer;
    QTimer m_Timer;
    QMessageBox *m_Last = nullptr;
    QStringList m_Seen;
};

// The tests use m_Config and m_Tmp from StepTwoFixture. Each test builds its window on that
// configuration.
struct WindowFixture : StepTwoFixture
{
    void SetUp() override
    {
        StepTwoFixture::SetUp();
        // The header checks below expect "Orvane 3.7", built from this version string.
        m_Config.m_VersionString = "3.7";
    }

    // A running update whose product ini never arrives.
    void startStalledUpdate(MainWindow &window)
    {
        ASSERT_TRUE(m_Server.start());
        // Every request below "/" stalls, so the product ini never arrives and the engine stays
        // RUNNING until it is cancelled.
        m_Server.setPrefixResponse("/", {200, {}, {}, {}, LoopbackHttpServer::Fault::Stall, 0});
        m_Config.m_FileServerUrl = m_Server.url("/files/").toString();
        m_Config.m_Ready = true;
        window.onStartUpdate();
        ASSERT_EQ(window.engine()->state(), UpdateEngine::RUNNING);
    }

    LoopbackHttpServer m_Server;
};

// A missing widget is reported with its object name as a non-fatal failure, and null is returned
// to the caller.
template <typename T> T *child(QWidget &window, const char *name)
{
    T *widget = window.findChild<T *>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

} // namespace

TEST_F(WindowFixture, FormAndHeader)
{
    MainWindow window(&m_Config);
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), "Orvane 3 Client Update");
    // With a fixed-size constraint the window takes the layout's size hint and cannot be resized
    // by the user.
    EXPECT_EQ(window.layout()->sizeConstraint(), QLayout::SetFixedSize);
    auto *bar = child<QProgressBar>(window, "totalProgressBar");
    // The bar counts in thousandths of the whole update, as the progress test below traces.
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 0);
    // The artwork comes from the resources compiled into the core library.
    EXPECT_FALSE(child<QLabel>(window, "banner")->pixmap()->isNull());
    EXPECT_FALSE(child<QLabel>(window, "orvaneLabel")->pixmap()->isNull());

    // The header is filled only by this call. The label is read after it.
    window.updateHeader();
    const QString header = child<QLabel>(window, "versionLabel")->text();
    EXPECT_TRUE(header.contains("Update to Orvane 3.7")) << header.toStdString();
    EXPECT_TRUE(header.contains("<strong>Stable channel</strong>"));
    EXPECT_TRUE(header.contains("Step two: Updating Orvane client"));

    // A build that trusts the public demo key says so where the details show.
    auto *details = child<QTextEdit>(window, "outputTextEdit");
    EXPECT_EQ(details->toPlainText(),
              testsupport::compiledKeyIsDemoKey() ? "Demo key: not for shipping." : "");
    auto *button = child<QPushButton>(window, "detailsButton");
    // Children report isVisible only once their top-level window is shown, so the visibility
    // checks need this.
    window.show();
    EXPECT_TRUE(child<QLabel>(window, "orvaneLabel")->isVisible());
    EXPECT_FALSE(details->isVisible());
    // The details button toggles the text edit, so a second click hides it again.
    button->click();
    EXPECT_TRUE(details->isVisible());
    button->click();
    EXPECT_FALSE(details->isVisible());
}

TEST_F(WindowFixture, ProgressFractionOnTheThousandScale)
{
    MainWindow window(&m_Config);
    auto *bar = child<QProgressBar>(window, "totalProgressBar");
    // The fraction is scaled by 1000 and truncated: 0.4567 gives 456.7, shown as 456. The 1.25
    // case must follow 0.999, because the bar keeps that case's 999.
    const std::pair<double, int> cases[] = {{0.4567, 456},
                                            {1.0, 1000},
                                            {0.0, 0},
                                            {0.999, 999},
                                            // Above 1.0 the bar keeps the last value.
                                            {1.25, 999}};
    for (const auto &c : cases) {
        // Emitting the engine's signal directly drives the window's slot without any download
        // running.
        emit window.engine()->updateProgress(c.first);
        EXPECT_EQ(bar->value(), c.second) << c.first;
    }
}

// A version string is text from the version server or the command line:
// the header shows it literally, markup and all.
TEST_F(WindowFixture, VersionStringIsShownAsText)
{
    const QString hostile =
        "<b>x</b><img src=\"file:///etc/passwd\"><a href=\"http://x.example\">y</a>";
    m_Config.m_VersionString = hostile;
    MainWindow window(&m_Config);
    window.updateHeader();
    QTextDocument shown;
    // The label text is parsed back as HTML. The literal markup showing up in the plain text
    // proves it was escaped.
    shown.setHtml(child<QLabel>(window, "versionLabel")->text());
    EXPECT_TRUE(shown.toPlainText().contains("Update to Orvane " + hostile))
        << shown.toPlainText().toStdString();
    // Escaped text re-renders as "&lt;img", so a real image element would be the only way "<img"
    // could appear.
    EXPECT_FALSE(shown.toHtml().contains("<img"));
}

TEST_F(WindowFixture, InvalidProxyEndsTheRunWithExitCodeTwo)
{
    // The proxy is written to the update ini before the window is built and the update started.
    QSettings(ApplicationDirLock::updateIniPath(), QSettings::IniFormat)
        .setValue("update/proxy", "proxy.example:8080");
    MainWindow window(&m_Config);
    m_Config.m_Ready = true;
    window.show();
    // The start is queued so it runs inside exec. The error box and the window's exit code then
    // both happen within that loop.
    QTimer::singleShot(0, &window, SLOT(onStartUpdate()));
    BoxAnswerer answerer(QMessageBox::Ok);
    EXPECT_EQ(QApplication::exec(), 2);
    EXPECT_EQ(answerer.seen(),
              QStringList{"Error: 'proxy.example:8080' is an invalid proxy specification"});
    EXPECT_FALSE(window.engine()->isActive());
    // The failed start leaves no orvane_temp_ directory in the temporary directory.
    EXPECT_EQ(QDir(m_Tmp.path()).entryList({"orvane_temp_*"}, QDir::Dirs).size(), 0);
}

TEST_F(WindowFixture, ConfigurationFatalErrorEndsTheRunWithExitCodeOne)
{
    MainWindow window(&m_Config);
    window.show();
    // The fatal error is emitted from inside the running loop, so the window's answer can end exec
    // with code 1.
    QTimer::singleShot(0, [this] { emit m_Config.fatalError("broken"); });
    BoxAnswerer answerer(QMessageBox::Ok);
    EXPECT_EQ(QApplication::exec(), 1);
    EXPECT_EQ(answerer.seen(), QStringList{"Error: broken"});
}

TEST_F(WindowFixture, CloseWithoutUpdateClosesAtOnce)
{
    MainWindow window(&m_Config);
    window.show();
    BoxAnswerer answerer(QMessageBox::Yes);
    EXPECT_TRUE(window.close());
    // A Yes answerer would have answered a question, so an empty list shows that no box was
    // opened.
    EXPECT_TRUE(answerer.seen().isEmpty());
}

TEST_F(WindowFixture, CloseDuringUpdateAsksAndYesQuitsWithoutTheCancelBox)
{
    MainWindow window(&m_Config);
    window.show();
    startStalledUpdate(window);
    {
        // The inner scope destroys the No answerer before the Yes one exists. Otherwise both
        // timers would compete for the next box.
        BoxAnswerer no(QMessageBox::No);
        QTimer::singleShot(0, &window, SLOT(close()));
        ASSERT_TRUE(waitUntil([&] { return !no.seen().isEmpty(); }));
        // A condition that is never true just spins the event loop for 100 ms, giving the window
        // time to act on the No.
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(window.engine()->state(), UpdateEngine::RUNNING);
        EXPECT_TRUE(window.isVisible());
    }
    BoxAnswerer yes(QMessageBox::Yes);
    QTimer::singleShot(0, &window, SLOT(close()));
    EXPECT_EQ(QApplication::exec(), 0);
    // Only the question was seen: after Yes the window quits without the cancel message box.
    EXPECT_EQ(yes.seen(), QStringList{"Question: <p>Update in progress.</p><p>Are you sure you "
                                      "want to abort?</p>"});
    // Quitting leaves the engine CANCELED, whereas a cancel with the window kept open returns it
    // to PRE_INIT.
    EXPECT_EQ(window.engine()->state(), UpdateEngine::CANCELED);
}

TEST_F(WindowFixture, CancelKeepsTheWindowOpenWithTheReason)
{
    MainWindow window(&m_Config);
    window.show();
    startStalledUpdate(window);
    BoxAnswerer answerer(QMessageBox::Ok);
    // The cancel goes straight to the engine, not through a window close, so no question is asked.
    window.engine()->cancelUpdate();
    ASSERT_TRUE(waitUntil([&] { return !answerer.seen().isEmpty(); }));
    EXPECT_EQ(answerer.seen(),
              QStringList{"Update: Update cancelled. Push \"Details\" to check reasons."});
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.engine()->state(), UpdateEngine::PRE_INIT);
    const QString details = child<QTextEdit>(window, "outputTextEdit")->toPlainText();
    EXPECT_TRUE(details.contains("User aborted update\nUpdate cancelled")) << details.toStdString();
    // No second start in this process; closing now needs no question.
    window.onStartUpdate();
    EXPECT_EQ(window.engine()->state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(window.close());
}

TEST_F(WindowFixture, RebootAnswerLeavesTheMatchingNotice)
{
    const std::pair<QMessageBox::StandardButton, QString> cases[] = {
        {QMessageBox::Yes, "ov3_force_update"}, {QMessageBox::No, "ov3_force_update_check"}};
    for (const auto &c : cases) {
        m_Config.m_UpdateStep = 0;
        MainWindow window(&m_Config);
        // Leftovers from earlier tests are removed first, so the listing below can only show what
        // this answer wrote.
        window.delete_force_update_files();
        ASSERT_EQ(QDir(m_Tmp.path()).entryList({"ov3_force*"}).size(), 0);
        window.show();
        BoxAnswerer answerer(c.first);
        QTimer::singleShot(0, &window, SLOT(onRebootWithConfirmation()));
        EXPECT_EQ(QApplication::exec(), 0);
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_TRUE(answerer.seen().first().startsWith("Confirm reboot: "));
        EXPECT_EQ(QDir(m_Tmp.path()).entryList({"ov3_force*"}), QStringList{c.second});
        // Each case cleans up after itself so the next one starts empty. The check after the loop
        // confirms this.
        window.delete_force_update_files();
    }
    EXPECT_EQ(QDir(m_Tmp.path()).entryList({"ov3_force*"}).size(), 0);
}

// The notices keep their names in the shared temporary directory, where
// another user may have put anything under them first: writing one never
// writes through what is there, and deleting one removes only the entry.
TEST_F(WindowFixture, ForceUpdateNoticesNeverFollowPlantedEntries)
{
    // Cases that hand an entry to another user need root and are skipped with a printed note
    // otherwise.
    struct Case
    {
        const char *name;
        bool needsRoot;
        std::function<void(const QString &path, const QString &victim)> plant;
    };
    const Case cases[] = {
        {"link to the user's file", false,
         [](const QString &p, const QString &victim) { QFile::link(victim, p); }},
        {"link of another user", true,
         [](const QString &p, const QString &victim) {
             QFile::link(victim, p);
             testsupport::giveToOtherUser(p);
         }},
        {"file of another user", true,
         [](const QString &p, const QString &) {
             testsupport::writeFile(p, "theirs");
             testsupport::giveToOtherUser(p);
         }},
        {"dangling link", false,
         [](const QString &p, const QString &victim) { QFile::link(victim + ".new", p); }},
    };
    // The temporary directory is made shared so that entries owned by another user can sit in it,
    // as they could in a system temporary directory.
    ASSERT_TRUE(testsupport::makeShared(m_Tmp.path()));
    // The umask is fixed at 022 so the 0644 mode check does not depend on the umask the tests were
    // started with. It is restored at the end.
    const mode_t oldUmask = ::umask(022);
    m_Config.m_UpdateStep = 0;
    // One window serves every case and both notice names.
    MainWindow window(&m_Config);
    for (const Case &c : cases) {
        if (c.needsRoot && !testsupport::isRoot()) {
            std::cout << "skipped (needs root): " << c.name << std::endl;
            continue;
        }
        for (const QString name : {"ov3_force_update", "ov3_force_update_check"}) {
            // The victim lives in a separate directory of the user. Writing through the dangling
            // link would create victim.new there, and the before/after listings would show it.
            ScratchDir mine;
            const QString victim = mine.filePath("victim");
            ASSERT_TRUE(testsupport::writeFile(victim, "the user's own bytes"));
            const auto before = testsupport::entryListing(mine.path());
            const QString path = m_Tmp.filePath(name);

            c.plant(path, victim);
            window.write_force_update_file(name);
            struct stat st;
            // lstat does not follow links, so this checks the entry itself. It must be a regular,
            // empty, 0644 file owned by the effective user, not the planted one.
            ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
            EXPECT_EQ(st.st_size, 0) << c.name;
            EXPECT_EQ(testsupport::entryListing(mine.path()), before) << c.name;

            ::unlink(QFile::encodeName(path).constData());
            c.plant(path, victim);
            window.delete_force_update_files();
            // After deleting, nothing at all may remain at the path, link included, while the
            // victim's directory is unchanged.
            EXPECT_NE(::lstat(QFile::encodeName(path).constData(), &st), 0) << c.name;
            EXPECT_EQ(testsupport::entryListing(mine.path()), before) << c.name;
        }
    }
    ::umask(oldUmask);
}

// A restart request that arrives while the update runs is asked only once
// the run has stopped, so the quit that follows the answer cuts no file
// operation; the stop is not reported as a cancel.
TEST_F(WindowFixture, RestartQuestionWaitsUntilTheRunHasStopped)
{
    MainWindow window(&m_Config);
    window.show();
    startStalledUpdate(window);
    BoxAnswerer answerer(QMessageBox::No);
    // The restart request arrives mid-run. For 300 ms no question may appear, and the engine must
    // still be active.
    emit window.engine()->restartRequested();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(answerer.seen(), QStringList());
    EXPECT_TRUE(window.engine()->isActive());

    // The cancel is queued to run inside exec. Once the run has stopped the question appears, the
    // No ends the loop with 0, and no cancel box shows.
    QTimer::singleShot(0, window.engine(), SLOT(cancelUpdate()));
    EXPECT_EQ(QApplication::exec(), 0);
    ASSERT_EQ(answerer.seen().size(), 1);
    EXPECT_TRUE(answerer.seen().first().startsWith("Confirm reboot: "));
    EXPECT_FALSE(window.engine()->isActive());
    // The No answer leaves the same notice as a No in the reboot confirmation.
    EXPECT_EQ(QDir(m_Tmp.path()).entryList({"ov3_force*"}), QStringList{"ov3_force_update_check"});
}

// The window renders with its artwork and header, in English and with the
// German translation. With OV3_SCREENSHOT_DIR set the pictures are kept
// (doc/ holds them).
TEST_F(WindowFixture, RendersInEnglishAndGerman)
{
    const QString dir = qEnvironmentVariable("OV3_SCREENSHOT_DIR");
    for (const QString &locale : {QString("en"), QString("de")}) {
        // A translator is loaded and installed only for the German pass. The English pass renders
        // untranslated.
        QTranslator translator;
        if (locale == "de") {
            ASSERT_TRUE(translator.load(QStringLiteral(OV3_BIN_DIR "/translations/update_de")));
            QCoreApplication::installTranslator(&translator);
        }
        MainWindow window(&m_Config);
        window.updateHeader();
        window.show();
        // The details are opened so the emitted message shows in the picture.
        child<QPushButton>(window, "detailsButton")->click();
        emit window.engine()->message(locale == "de" ? "Lade ov3client_linux_amd64 herunter"
                                                     : "Downloading ov3client_linux_amd64");
        emit window.engine()->updateProgress(0.42);
        // Pending layout and paint work is processed so the grab shows the emitted message and
        // progress.
        QCoreApplication::processEvents();
        const QImage image = window.grab().toImage();
        // The translator is removed right after the grab, before the checks that may end the test
        // early.
        QCoreApplication::removeTranslator(&translator);
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 468);
        const QString header = child<QLabel>(window, "versionLabel")->text();
        EXPECT_TRUE(header.contains(locale == "de" ? "Aktualisierung auf Orvane 3.7"
                                                   : "Update to Orvane 3.7"))
            << header.toStdString();
        // The notice links to the home page this build was configured with.
        const QString notice = child<QLabel>(window, "copyrightLabel")->text();
        const QString link = QString("href=\"%1\"").arg(OV3_HOME_PAGE_URL);
        EXPECT_TRUE(notice.contains(link)) << notice.toStdString();
        EXPECT_TRUE(notice.contains(locale == "de" ? "hält Ihren Client" : "keeps your client"))
            << notice.toStdString();
        // The banner is drawn: its area holds more than one colour.
        const QRect banner = child<QLabel>(window, "banner")->geometry();
        const QImage part = image.copy(banner);
        bool varied = false;
        // The middle row of the banner is sampled every seventh pixel against its leftmost pixel.
        // The loop stops at the first difference.
        for (int x = 0; x < part.width() && !varied; x += 7)
            varied = part.pixel(x, part.height() / 2) != part.pixel(0, part.height() / 2);
        EXPECT_TRUE(varied);
        // Pictures are written only when OV3_SCREENSHOT_DIR is set. Otherwise the render is
        // checked and discarded.
        if (!dir.isEmpty())
            image.save(dir + "/mainwindow_" + locale + ".png");
    }
}

// Step one hands over to the updater it built. When that cannot be started
// the update has not gone on: the window says so and stays open instead of
// closing as if all went well. One that starts closes the window.
TEST_F(WindowFixture, HandOverThatCannotStartKeepsTheWindowOpenWithTheReason)
{
    const struct
    {
        const char *name;
        QByteArray bytes; // empty: no updater at all
        uint mode;
        bool starts;
    } cases[] = {
        {"missing", QByteArray(), 0, false},
        {"not executable", "#!/bin/sh\ntouch \"$0.ran\"\n", 0600, false},
        {"bad interpreter", "#!/nonexistent/interpreter\n", 0700, false},
        {"runnable", "#!/bin/sh\ntouch \"$0.ran\"\n", 0700, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir session;
        const QString program = session.filePath("update");
        // For the "missing" case nothing is written, so no updater exists at the path.
        if (!c.bytes.isEmpty()) {
            ASSERT_TRUE(testsupport::writeFile(program, c.bytes));
            ASSERT_TRUE(testsupport::setMode(program, c.mode));
        }
        m_Config.m_UpdateStep = 0;
        // The window looks for its updater as "update" in this temporary directory, as the
        // expected error text shows.
        m_Config.m_TempDir = session.path();
        MainWindow window(&m_Config);
        window.show();
        BoxAnswerer answerer(QMessageBox::Ok);
        // Emitting the finish signal directly starts the handover at step 0 without running a
        // download.
        emit window.engine()->updateFinished();
        const QString details = "Could not start the new updater " + program + ": ";
        if (c.starts) {
            // The runnable script touches a marker next to itself. Its appearance proves the
            // updater ran, after which the window must be hidden with no box.
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(program + ".ran"); }));
            EXPECT_FALSE(window.isVisible());
            EXPECT_EQ(answerer.seen(), QStringList());
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return !answerer.seen().isEmpty(); }));
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_TRUE(answerer.seen().first().startsWith("Error: " + details))
            << answerer.seen().first().toStdString();
        // A short spin checks that the window does not close later after reporting the failure.
        waitUntil([] { return false; }, 200);
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(child<QTextEdit>(window, "outputTextEdit")->toPlainText().contains(details));
        // None of the failing cases may have run the script.
        EXPECT_FALSE(QFile::exists(program + ".ran"));
        EXPECT_TRUE(window.close());
    }
}
