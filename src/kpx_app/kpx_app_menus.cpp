// KPXApp: the menu bar and its actions.
#include <QKeySequence>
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
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Reset"), this, &KPXApp::reset);
    file->addSeparator();
    file->addAction(QStringLiteral("&Close"), this, &QWidget::close);

    QMenu* device = menuBar()->addMenu(QStringLiteral("&Device"));
    device->addAction(QStringLiteral("&Commander"), this, &KPXApp::open_cmd);
    if (juv) {
        device->addSeparator();
        device->addAction(QStringLiteral("&QNT Commander"), this, &KPXApp::open_qnt_cmd);
    }

    // The switches from the keyboard: enabled exactly when their buttons are.
    QMenu* laser = menuBar()->addMenu(QStringLiteral("&Laser"));
    laser_actions_ = {
        laser->addAction(QStringLiteral("&TEC on/off"), this, &KPXApp::toggle_tec),
        laser->addAction(QStringLiteral("C&urrent on/off"), this, &KPXApp::toggle_current),
        laser->addAction(QStringLiteral("&Ramp on/off"), this, &KPXApp::toggle_ramp),
    };
    laser->addSeparator();
    laser_actions_ << laser->addAction(QStringLiteral("&Lock"), this, &KPXApp::set_lock,
                                       QKeySequence(Qt::CTRL + Qt::Key_L))
                   << laser->addAction(QStringLiteral("U&nlock"), this, &KPXApp::set_unlock,
                                       QKeySequence(Qt::CTRL + Qt::Key_U));

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&About"), this, &KPXApp::show_about);
    help->addAction(QStringLiteral("&Firmware update"), this, &KPXApp::firmware_update);
    help->addAction(QStringLiteral("Online &manual"), this, &KPXApp::online_manual);
}

void KPXApp::reset() {
    // A reset switches TEC and current off and loses the lock: never on one stray click.
    if (!msgbox_yesno(this, QStringLiteral("Reset driver?"),
                      QStringLiteral("Resetting the driver switches the <b>TEC and the laser "
                                     "current off</b> and releases the lock.<p>Reset the "
                                     "driver now?"),
                      QMessageBox::No)) {
        update_controls();
        return;
    }
    // A failure is logged and the window goes on unchanged. The lock the reset releases and
    // the restart it causes are the operator's: no notices for them.
    act(nullptr, QStringLiteral("Reset"), QStringLiteral("reset"),
        QStringLiteral("reset the driver"),
        [](KPXController& ctl) {
            try {
                ctl.driver().cmd(QStringLiteral("RESET"));
            } catch (const std::exception& e) {
                juvlog::exception(logger(), QStringLiteral("Reset failed"), e);
            }
            return ActionOutcome::done();
        },
        [this](const ActionOutcome&) {
            lock_watch_.operator_unlocked();
            reset_requested_ = true;
        });
}

void KPXApp::firmware_update() {
    if (!owner || shutting_down_) return;
    // The version is read by the owner; the updater then borrows the link from it.
    owner->submit([this](JUVDevice& d) {
        QString uc;
        try {
            uc = d.versions().value(QStringLiteral("UC"));
        } catch (const std::exception& e) {
            juvlog::exception(logger(),
                              QStringLiteral("Firmware update: reading the versions failed"), e);
            return;
        }
        QMetaObject::invokeMethod(
            this, [this, uc] { start_firmware_update(uc); }, Qt::QueuedConnection);
    });
}

void KPXApp::start_firmware_update(const QString& uc) {
    if (shutting_down_) return;
    if (!uc.startsWith(QLatin1String("1."))) {
        msgbox_critical(QStringLiteral("Firmware version 0.x no longer supported."), this);
        update_controls();
        return;
    }
    // The updater needs the link to itself: the owner lends it and runs nothing else (its poll
    // included) until the updater has ended. The factory worker stops first; the wavemeter
    // worker goes on, it does not use the driver.
    pause_factory_worker();
    polling_ = false;
    update_controls();
    owner->submit_lease([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!shutting_down_) {
                    try {
                        juvui::launch_firmware_updater(dev, this);
                    } catch (const std::exception& e) {
                        juvlog::exception(logger(), QStringLiteral("Firmware updater failed"), e);
                    }
                }
                owner->end_lease();
                if (shutting_down_) return;
                polling_ = true;
                resume_factory_worker();
                update_controls();
                Q_EMIT firmware_update_ended();
            },
            Qt::QueuedConnection);
    });
}

void KPXApp::open_cmd() { commander_.open(dev, this, owner.get()); }

void KPXApp::show_about() {
    // The devices' identities are read by the owner; the box opens once they are in.
    const QString log_folder = about_log_folder();
    owner->submit([this, log_folder](JUVDevice& d) {
        QString text;
        try {
            text = about_text(APP_NAME, QStringLiteral("Control suite for the ") + APP_NAME,
                              APP_VER, {&d}, log_folder);
        } catch (const std::exception& e) {
            juvlog::exception(logger(), QStringLiteral("About box failed"), e);
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                if (shutting_down_) return;
                msgbox_info(this, QStringLiteral("About"), text);
                update_controls();
            },
            Qt::QueuedConnection);
    });
}

void KPXApp::online_manual() {
    open_web_page(this, QUrl(juvui::maker_web_site() + QStringLiteral("/support/manuals")));
}
