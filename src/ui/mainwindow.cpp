#include "mainwindow.h"

#include "configuration.h"
#include "filepaths.h"
#include "ov3settings.h"
#include "ownedpath.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

// The resources live in the static core library; without this the linker
// drops their registration and the images stay empty. Outside any namespace,
// as the macro requires.
static void initUpdateResources()
{
    Q_INIT_RESOURCE(update);
}

namespace {

// Only one "Update cancelled" box at a time, whatever cancels arrive.
bool s_CancelBoxOpen = false;

void showError(QWidget *parent, const QString &text)
{
    qDebug() << "Error box:" << text;
    QMessageBox::critical(parent, QObject::tr("Error"), text, QMessageBox::Ok);
}

} // namespace

MainWindow::MainWindow(Configuration *configuration)
    : QWidget(nullptr), ui(new Ui::MainWindow), m_Config(configuration)
{
    initUpdateResources();
    m_Engine = new UpdateEngine(m_Config, this);
    m_Finished = false;
    m_CloseRequested = false;
    m_Started = false;
    m_RebootRequested = false;

    connect(m_Engine, SIGNAL(error(QString)), this, SLOT(onEngineError(QString)));
    connect(m_Engine, SIGNAL(fatalError(QString)), this, SLOT(onFatalError(QString)));
    connect(m_Engine, SIGNAL(updateProgress(double)), this, SLOT(onProgress(double)));
    connect(m_Engine, SIGNAL(message(QString)), this, SLOT(onAppendText(QString)));
    connect(m_Engine, SIGNAL(updateFinished()), this, SLOT(onUpdateFinished()));
    connect(m_Engine, SIGNAL(updateCanceled()), this, SLOT(onUpdateCanceled()));
    connect(m_Engine, SIGNAL(restartRequested()), this, SLOT(onRebootWithConfirmation()));

    ui->setupUi(this);
    connect(ui->detailsButton, SIGNAL(clicked()), this, SLOT(onDetailsClicked()));

    ui->orvaneLabel->setUrl(QStringLiteral(OV3_HOME_PAGE_URL));
    ui->banner->setUrl(QStringLiteral(OV3_HOME_PAGE_URL));
    // The form's notice (translated by now) leaves the link to the build's
    // setting.
    ui->copyrightLabel->setText(ui->copyrightLabel->text().arg(QStringLiteral(OV3_HOME_PAGE_URL)));
    ui->orvaneLabel->hide();
    ui->outputTextEdit->hide();
    // The details view does not wrap: a longer line would scroll the view
    // sideways and hide the start of every line after it.
    if (OV3_TRUSTS_DEMO_KEY)
        onAppendText(tr("Demo key: not for shipping."));

    m_InstanceChecker = new SingleInstanceChecker(this);
    connect(m_InstanceChecker, SIGNAL(otherInstanceActivate(QString)), this,
            SLOT(onOtherInstance(QString)));

    connect(m_Config, SIGNAL(fatalError(QString)), this, SLOT(onConfigurationFatalError(QString)));
    connect(m_Config, SIGNAL(ready()), this, SLOT(onStartUpdate()));
    connect(m_Config, SIGNAL(versionQueryFailed()), this, SLOT(onVersionQueryFailed()));

    // The engine found a fatal error while it was constructed, before these
    // connections existed; report it once the event loop runs so that the
    // exit code reaches the loop.
    if (!m_Engine->pendingFatalError().isEmpty())
        QMetaObject::invokeMethod(this, "onFatalError", Qt::QueuedConnection,
                                  Q_ARG(QString, m_Engine->pendingFatalError()));

    const QRect available = QApplication::desktop()->availableGeometry(-1);
    move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::updateHeader()
{
    QString text;
    // The version string comes from the version server or the command line:
    // shown as the text it is, never read as markup.
    if (!m_Config->m_VersionString.isEmpty())
        text += "<div style=\"font-weight:bold;font-size:large\">" +
                tr("Update to Orvane %1").arg(m_Config->m_VersionString.toHtmlEscaped()) + "</div>";
    QString channel;
    switch (m_Config->m_Channel) {
    case 1:
        channel = tr("Beta");
        break;
    case 2:
        channel = tr("Alpha");
        break;
    default:
        channel = tr("Stable");
        break;
    }
    text += "<div style=\"margin-top:0.2em\">" +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + "</div>";
    text += "<div style=\"margin-top:0.2em;font-style:italic\">" +
            (m_Config->m_UpdateStep != 0 ? tr("Step two: Updating Orvane client")
                                         : tr("Step one: Updating updater")) +
            "</div>";
    ui->versionLabel->setText(text);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    const int side = ui->versionLabel->height();
    ui->orvaneLabel->setMaximumWidth(side);
    ui->orvaneLabel->setMaximumHeight(side);
    ui->orvaneLabel->show();
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << (m_Finished ? "true" : "false")
             << (m_Started ? "true" : "false");
    if (m_Finished || m_Started)
        return;
    if (m_Engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (!m_Engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    m_Started = true;
    m_Engine->startUpdate();
}

void MainWindow::onAppendText(QString text)
{
    ui->outputTextEdit->append(text);
}

void MainWindow::onEngineError(QString errorMessage)
{
    onAppendText(errorMessage);
    showError(this, errorMessage);
}

void MainWindow::onProgress(double doneFrac)
{
    // Above 1.0 near the end the bar refuses the value and keeps the last one.
    ui->totalProgressBar->setValue(int(doneFrac * 1000));
}

void MainWindow::onDetailsClicked()
{
    if (ui->outputTextEdit->isVisible()) {
        QScrollBar *bar = ui->outputTextEdit->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void MainWindow::onOtherInstance(QString)
{
    raise();
    activateWindow();
}

void MainWindow::onConfigurationFatalError(QString errorMessage)
{
    showError(this, errorMessage);
    QCoreApplication::exit(1);
}

void MainWindow::showVersionQueryFailure(QWidget *parent)
{
    QMessageBox::critical(parent, QObject::tr("Error"),
                          QObject::tr("Failed to query latest client\nversion from update server."),
                          QMessageBox::Abort);
}

void MainWindow::onVersionQueryFailed()
{
    showVersionQueryFailure(this);
}

void MainWindow::onFatalError(QString errorMessage)
{
    showError(this, errorMessage);
    QCoreApplication::exit(2);
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_Finished = true;
    if (m_RebootRequested) {
        askForRestart();
        return;
    }
    QTimer::singleShot(1000, this, SLOT(onHandOver()));
}

void MainWindow::onHandOver()
{
    if (m_Config->m_UpdateStep == 1) {
        ProcessTools::startOv3Client(m_Config->m_InstallDir);
        close();
    } else {
        onStartNewUpdater();
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    const QStringList args = {
        "--clientupdate", Configuration::defaultClientType(1), QString::number(m_Config->m_Version),
        m_Config->m_VersionString.isEmpty() ? QStringLiteral("#") : m_Config->m_VersionString};
    QString why;
    if (ProcessTools::startClientUpdater(m_Config->m_TempDir, args, &why)) {
        close();
        return;
    }
    // Closing now would look like success while nothing carries the update
    // on; the window stays, and the next run continues the session.
    const QString text =
        tr("Could not start the new updater %1: %2")
            .arg(QDir::toNativeSeparators(FilePaths::join(m_Config->m_TempDir, "update")), why);
    onAppendText(text);
    showError(this, text);
}

void MainWindow::onUpdateCanceled()
{
    qDebug() << "onUpdateCanceled";
    if (m_CloseRequested) {
        QCoreApplication::quit();
        return;
    }
    // A pre-install command stopped the run for the restart; the session
    // stays for the run after it.
    if (m_RebootRequested) {
        askForRestart();
        return;
    }
    m_Finished = false;
    m_Engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    ui->totalProgressBar->setValue(0);
    if (!s_CancelBoxOpen) {
        s_CancelBoxOpen = true;
        QMessageBox::critical(this, tr("Update"),
                              tr("Update cancelled. Push \"Details\" to check reasons."),
                              QMessageBox::Ok);
        s_CancelBoxOpen = false;
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_Engine->isActive()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_CloseRequested)
        return;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Question"),
        tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        m_CloseRequested = true;
        m_Engine->cancelUpdate();
    }
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_RebootRequested = true;
    // Quitting while the run goes on could cut a file operation in half, so
    // the question waits until the run has stopped (onUpdateFinished or
    // onUpdateCanceled ask it).
    if (m_Engine->isActive())
        return;
    askForRestart();
}

void MainWindow::askForRestart()
{
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not "
           "reboot now, the Orvane update will be cancelled.</p><p>Do you want to reboot "
           "now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        write_force_update_file("ov3_force_update");
        QApplication::beep();
    } else {
        write_force_update_file("ov3_force_update_check");
    }
    QCoreApplication::quit();
}

namespace {

// The notices keep their names in the shared temporary directory because the
// client looks for them there, so whatever stands under such a name may have
// been put there by another user. It is never trusted or written through; the
// log says what was found.
void reportForeignNotice(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    QString reason;
    if (!OwnedPath::isOwnedFile(path, &reason))
        qDebug() << "Force update notice not trusted:" << path << reason;
}

} // namespace

void MainWindow::write_force_update_file(const QString &name)
{
    const QString path = FilePaths::join(QDir::tempPath(), name);
    reportForeignNotice(path);
    // The notice is empty: the client only asks whether it exists. Readable
    // by all as before, since it tells nothing.
    const int fd = OwnedPath::createNew(path, 0644);
    if (fd < 0) {
        onAppendText("Failed to store force update notice");
        qDebug() << "Failed to store force update notice";
        return;
    }
    ::close(fd);
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_UpdateStep;
    if (m_Config->m_UpdateStep != 0)
        return;
    for (const char *name : {"ov3_force_update", "ov3_force_update_check"}) {
        const QString path = FilePaths::join(QDir::tempPath(), name);
        reportForeignNotice(path);
        // unlink removes a link itself, never what it points to.
        ::unlink(QFile::encodeName(path).constData());
    }
}
