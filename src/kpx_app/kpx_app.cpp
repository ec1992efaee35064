// KPXApp: creation, the driver's owner with its poll, signal wiring and the orderly shutdown.
#include "kpx_app/kpx_app.h"

#include <QCloseEvent>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include "core/link/juvdevice.h"
#include "core/program/qt_handover_tsan.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_files.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/logui.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app");
    return l;
}

}  // namespace

KPXApp::KPXApp(std::shared_ptr<JUVDevice> device, bool juv_mode, QWidget* parent,
               bool show_data_logging, WavemeterChooser wavemeter)
    : QMainWindow(parent),
      dev(std::move(device)),
      juv(juv_mode),
      show_data_logging_(show_data_logging) {
    if (!dev) throw AssertionError(QStringLiteral("Not connected"));
    check_firmware();
    create_poller();
    if (juv) create_factory_workers(std::move(wavemeter));
    connect_poller();
    if (juv) connect_factory_workers();
    create_queries();
    init_gui();
    setFocus();
    if (juv) setWindowState(windowState() | Qt::WindowMaximized);
    show();
    default_ramp_amplitude = DEFAULT_RAMP_AMPLITUDE;
    initial_query();  // before the owner starts: nobody else uses the link yet
    owner->start();
    polling_ = true;
    if (juv) start_factory_threads();
}

KPXApp::~KPXApp() {
    shutdown();
}

void KPXApp::check_firmware() {
    const QString uc = dev->versions().value(QStringLiteral("UC"));
    if (check_version(MIN_FIRMWARE_VERSION, uc)) return;
    juvlog::info(logger(), QStringLiteral("Your current firmware version: %1").arg(uc));
    juvlog::info(logger(),
                 QStringLiteral("Firmware %1 or later is required.").arg(MIN_FIRMWARE_VERSION));
    msgbox_deverr(QStringLiteral("Failed to connect to device"),
                  QStringLiteral("Unsupported firmware version; Please click OK and update to v%1 "
                                 "or newer")
                      .arg(MIN_FIRMWARE_VERSION),
                  this);
    juvui::launch_firmware_updater(dev, this);
    throw juvui::AppExit(0);
}

void KPXApp::create_poller() {
    owner = std::make_unique<DeviceOwner>(dev);
    worker = std::make_unique<KPXWorker>(dev, juv);
    // A cycle that stops the poll has asked the window (ask_iap), which resumes it.
    poll_through(*owner, *worker);
}

void KPXApp::connect_poller() {
    KPXWorker* w = worker.get();
    connect(w, &KPXWorker::got_scan, this, &KPXApp::got_scan);
    connect(w, &KPXWorker::got_report, this, &KPXApp::got_report);
    connect(w, &KPXWorker::lock_changed, this, &KPXApp::lock_changed);
    connect(w, &KPXWorker::reconnected, this, &KPXApp::reinitialise_after_reconnect);
    connect(w, &KPXWorker::ask_iap, this, &KPXApp::ask_iap);
    connect(w, &KPXWorker::got_error, this, &KPXApp::got_error);
    connect(w, &KPXWorker::got_info, this, &KPXApp::got_info);
    connect(w, &KPXWorker::link_lost, this, &KPXApp::link_lost);
    connect(w, &KPXWorker::link_restored, this, &KPXApp::link_restored);
}

void KPXApp::create_queries() {
    // Its slots run as the owner's jobs; its signals reach the window queued.
    queries = std::make_unique<KPXQueries>(dev);
    connect(queries.get(), &KPXQueries::got_backlog, this, &KPXApp::got_backlog);
    // The reasons come from the owner's thread: each slot reads its own copy (see taken_over).
    connect(queries.get(), &KPXQueries::backlog_failed, this, [this](const QString& handed_over) {
        const QString reason = taken_over(handed_over);
        backlog_pending_ = false;
        // A lost link shows in the window already; the log hears of it once.
        if (backlog_failure_.begin())
            juvlog::info(logger(), QStringLiteral("Event log query failed: ") + reason);
    });
    connect(queries.get(), &KPXQueries::got_edge_positions, this, &KPXApp::got_edge_positions);
    connect(queries.get(), &KPXQueries::edge_positions_failed, this,
            [this](const QString& handed_over) {
                const QString reason = taken_over(handed_over);
                edges_pending_ = false;
                if (edges_failure_.begin())
                    juvlog::error(logger(), QStringLiteral("Lock marks not updated: ") + reason);
            });
}

void KPXApp::reinitialise_after_reconnect() {
    if (shutting_down_) return;
    // Read on the owner's thread, shown here.
    const bool panel = factory_settings != nullptr;
    owner->submit([this, panel](JUVDevice& d) {
        try {
            auto points = std::make_shared<SetPoints>(read_set_points(d));
            if (panel) points->panel = read_factory_panel(d);
            QMetaObject::invokeMethod(
                this, [this, points] { if (!shutting_down_) show_set_points(*points); },
                Qt::QueuedConnection);
        } catch (const std::exception& e) {
            juvlog::exception(logger(),
                              QStringLiteral("Reading the set points after reconnection failed"), e);
        }
    });
}

void KPXApp::restart_poller_when_stopped() {
    if (shutting_down_) return;
    polling_ = true;
    owner->resume_poll();
    update_controls();
}

void KPXApp::got_error(const QString& handed_over) {
    msgbox_critical(taken_over(handed_over), this, QStringLiteral("Error"));
}

void KPXApp::got_info(const QString& title, const QString& text) {
    msgbox_info(this, taken_over(title), taken_over(text));
}

void KPXApp::closeEvent(QCloseEvent* event) {
    if (!shutting_down_) save_geometry(nullptr, this, QStringLiteral("KPXApp"));
    shutdown();
    event->accept();
}

void KPXApp::shutdown() {
    if (shutting_down_) return;
    shutting_down_ = true;

    // 1. The samples still held back reach the file; then logging is off.
    flush_at_close();

    // 2. The owner stops: a job inside an exchange fails at once on the closed link and then
    //    finds its device gone. The device is cleared before the link is closed, so that the
    //    poller's recovery can never see the closed link as a dropped one and reopen it.
    if (worker) {
        worker->abort();
        worker->set_dev(nullptr);
    }
    if (event_timer) event_timer->stop();
    if (events) {
        if (events->timer()) events->timer()->stop();
        events->setDevice(nullptr);
    }
    if (queries) queries->set_dev(nullptr);
    polling_ = false;
    if (owner) owner->stop();  // closes the link and ends the owner's thread

    // 3. Internal mode: the factory and wavemeter workers stop and their instruments close.
    stop_factory_workers();

    // 4. The factory's and the wavemeter's threads end.
    end_factory_threads();
    // 5. The commander windows close.
    commander_.close();
    qnt_commander_.close();
    // 6. Samples that could not be written are reported, now that nothing else runs.
    report_unwritten_samples();
}

juvui::WindowType kpx_window_type(WavemeterChooser wavemeter) {
    juvui::WindowType type;
    type.name = QStringLiteral("KPXApp");
    type.takes_juv = true;
    type.create = [wavemeter](std::shared_ptr<JUVDevice> device, const QVariantMap& params) {
        return std::unique_ptr<QWidget>(
            new KPXApp(std::move(device), params.value(QStringLiteral("juv")).toBool(), nullptr,
                       params.value(QStringLiteral("datalog")).toBool(), wavemeter));
    };
    return type;
}
