// KPXApp: the menu bar and its actions.
#include <QDesktopServices>
#include <QMenuBar>
#include <QUrl>

#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/utils.h"
#include "juvlog/configuration.h"
#include "juvlog/log.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_menus");
    return l;
}

// The About box names the folder of the program's log files, for a bug report.
QString about_log_folder() {
    const QString folder = juvlog::applied_log_folder();
    if (folder.isEmpty()) return QString();
    return QStringLiteral("<p>Log folder: ") + folder.toHtmlEscaped();
}

}  // namespace

void KPXApp::init_menus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
    file->addAction(QStringLiteral("Reset"), this, &KPXApp::reset);
    file->addSeparator();
    file->addAction(QStringLiteral("Close"), this, &QWidget::close);

    QMenu* device = menuBar()->addMenu(QStringLiteral("Device"));
    device->addAction(QStringLiteral("Commander"), this, &KPXApp::open_cmd);
    if (juv) {
        device->addSeparator();
        device->addAction(QStringLiteral("QNT Commander"), this, &KPXApp::open_qnt_cmd);
    }

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    help->addAction(QStringLiteral("About"), this, &KPXApp::show_about);
    help->addAction(QStringLiteral("Firmware update"), this, &KPXApp::firmware_update);
    help->addAction(QStringLiteral("Online manual"), this, &KPXApp::online_manual);
}

void KPXApp::reset() {
    // A reset switches TEC and current off and loses the lock: never on one stray click.
    if (!msgbox_yesno(this, QStringLiteral("Reset driver?"),
                      QStringLiteral("Resetting the driver switches the <b>TEC and the laser "
                                     "current off</b> and releases the lock.<p>Reset the "
                                     "driver now?")))
        return;
    // Not guarded: a failure is logged and the window goes on unchanged.
    try {
        dev->cmd(QStringLiteral("RESET"));
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Reset failed"), e);
    }
}

void KPXApp::firmware_update() {
    // Not guarded: a failing exchange is logged and the window goes on unchanged.
    try {
        const QString uc = dev->versions().value(QStringLiteral("UC"));
        if (!uc.startsWith(QLatin1String("1."))) {
            msgbox_critical(QStringLiteral("Firmware version 0.x no longer supported."), this);
            return;
        }
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Firmware update: reading the versions failed"), e);
        return;
    }
    // The updater needs the link to itself: the poller and the factory worker stop and their
    // threads end first. The wavemeter worker goes on; it does not use the driver.
    worker->abort();
    worker_thread->quit();
    worker_thread->wait();
    pause_factory_worker();
    try {
        juvui::launch_firmware_updater(dev, this);
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Firmware updater failed"), e);
    }
    if (!shutting_down_) worker_thread->start();
    resume_factory_worker();
}

void KPXApp::open_cmd() { commander_.open(dev, this); }

void KPXApp::show_about() {
    try {
        msgbox_about(this, APP_NAME,
                     QStringLiteral("Control suite for the ") + APP_NAME, APP_VER,
                     {dev.get()}, about_log_folder());
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("About box failed"), e);
    }
}

void KPXApp::online_manual() {
    QDesktopServices::openUrl(QUrl(juvui::maker_web_site() + QStringLiteral("/support/manuals")));
}
