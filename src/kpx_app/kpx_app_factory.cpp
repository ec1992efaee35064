// KPXApp in internal (factory) mode: the factory and wavemeter workers in their threads, the
// factory panel below the graphs, its readings, the analyser's and the wavemeter's results,
// the wavemeter's commander, and stopping it all in order.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QBoxLayout>
#include <QScrollArea>
#include <QStatusBar>
#include <QThread>
#include <cmath>

#include "core/factory/factory_worker.h"
#include "core/factory/qnt_worker.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "juvlog/log.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_factory_settings.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/qnt_connect.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_factory");
    return l;
}

QLabel* status_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setContentsMargins(10, 5, 10, 5);
    return label;
}

// Asks a thread to end and waits for it; nothing when it was never made.
void end_thread(QThread* thread) {
    if (!thread) return;
    // quit() ends only the thread's event loop. A worker still inside run() has to be told to
    // abort first, because wait() has no time limit and returns only once run() has come back.
    thread->quit();
    thread->wait();
}

}  // namespace

// Builds both workers in the calling thread and then moves them; neither starts yet. Their run()
// hangs on the thread's started signal, so each start of the thread runs it anew, which
// resume_factory_worker() relies on. The panel, the status labels and the connections all use
// these workers, so this comes first.
void KPXApp::create_factory_workers(WavemeterChooser wavemeter) {
    factory_thread = new QThread(this);
    factory_thread->setObjectName(QStringLiteral("kpx_factory"));
    // Connects the analyser, when one is found.
    factory_worker = std::make_unique<FactoryWorker>(worker.get(), juv);
    factory_worker->set_owner(owner.get());
    factory_worker->moveToThread(factory_thread);
    connect(factory_thread, &QThread::started, factory_worker.get(), &FactoryWorker::run);

    qnt_thread = new QThread(this);
    qnt_thread->setObjectName(QStringLiteral("kpx_wavemeter"));
    // Picks the wavemeter: the address given, else the setting, else the discoverer.
    if (!wavemeter) wavemeter = wavemeter_chooser(std::nullopt, this);
    qnt_worker = std::make_unique<QNTWorker>(juv, std::move(wavemeter));
    qnt_worker->moveToThread(qnt_thread);
    connect(qnt_thread, &QThread::started, qnt_worker.get(), &QNTWorker::run);
}

// The window lives in the GUI thread, so results sent from a worker's thread are queued and the
// slots touch the widgets there.
void KPXApp::connect_factory_workers() {
    FactoryWorker* f = factory_worker.get();
    // Direct, as for the poller: quit is thread-safe and must not wait behind the GUI thread.
    connect(f, &FactoryWorker::finished, factory_thread, &QThread::quit, Qt::DirectConnection);
    connect(f, &FactoryWorker::got_ee_data, this, &KPXApp::got_eagle_eye_data);
    connect(f, &FactoryWorker::got_error, this, &KPXApp::got_error);
    connect(f, &FactoryWorker::got_info, this, &KPXApp::got_info);
    connect(f, &FactoryWorker::change_current, this, &KPXApp::set_current);
    connect(f, &FactoryWorker::change_span, this, &KPXApp::set_span);
    connect(f, &FactoryWorker::change_ramp, this, &KPXApp::set_ramp);
    connect(f, &FactoryWorker::got_clipboard, this, &KPXApp::got_clipboard);
    connect(f, &FactoryWorker::toggle_lock, this, &KPXApp::toggle_lock);
    // Giving the window as context runs the lambda in the window's thread and drops the connection
    // when the window goes.
    connect(f, &FactoryWorker::mode_progress, this, [this](bool running, const QString& state) {
        if (factory_settings) factory_settings->show_mode_progress(running, state);
    });

    QNTWorker* q = qnt_worker.get();
    connect(q, &QNTWorker::finished, qnt_thread, &QThread::quit, Qt::DirectConnection);
    connect(q, &QNTWorker::got_frequency, this, &KPXApp::got_frequency);
    connect(q, &QNTWorker::got_fringes, this, &KPXApp::got_fringes);
    connect(q, &QNTWorker::got_qnt_error, this, &KPXApp::got_qnt_error);
    connect(q, &QNTWorker::got_qnt_stale, this, [this](bool stale) {
        if (factory_settings && factory_settings->qnt_box) factory_settings->qnt_box->show_stale(stale);
    });
}

// Needs both workers to exist already: the panel is told at construction whether a wavemeter is
// there. The graphs are looked up only when an export is asked for.
void KPXApp::build_factory_panel(QBoxLayout* right_column) {
    FactoryPanelHost host;
    host.window = this;
    host.export_span = [this] { graphs->export_span(); };
    factory_settings = new KPXFactorySettings(worker.get(), factory_worker.get(), host,
                                              qnt_worker->qnt() != nullptr, this);
    // The panel's commands are the operator's actions on the driver's owner.
    const DriverRunner runner = [this](std::function<void(JUVDevice&)> exchange) {
        owner->submit_action(std::move(exchange), [this](const QString& why) {
            // A dropped action is reported by a queued call, so action_dropped() runs in the
            // window's thread whichever thread the owner calls from. The reason is copied because
            // the reference may not outlive the callback.
            QMetaObject::invokeMethod(
                this,
                [this, why] {
                    action_dropped(nullptr, QStringLiteral("Factory setting"), why, false);
                },
                Qt::QueuedConnection);
        });
    };
    for (FactoryBox* box : std::initializer_list<FactoryBox*>{
             factory_settings->gain_settings, factory_settings->ramp_settings,
             factory_settings->edge_position_settings})
        box->set_runner(runner);
    // The panel needs more room than a small screen leaves below the graphs: it scrolls, so
    // that the graphs keep theirs and nothing in it is squeezed or cut.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("factory_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(factory_settings);
    // Stretch 3 stands against 2 for each of the two graphs: of 700 pixels to share, the panel
    // gets about 300 and each graph about 200, as far as their size limits allow.
    right_column->addWidget(scroll, 3);
}

void KPXApp::add_factory_status_labels() {
    // The workers' loops have not started yet: asking their instruments here is safe.
    if (factory_worker->ee_open()) {
        // The model is the second field: "A, B, C" gives "B". An identity without a separator
        // leaves the model empty and the label shows the instrument's name alone.
        const QStringList idn = factory_worker->ee_identity().split(QStringLiteral(", "));
        const QString model = idn.size() > 1 ? idn.at(1) : QString();
        auto* label = status_label(QStringLiteral("EagleEye ") + model, this);
        statusBar()->addWidget(label);
        status_labels << label;
    }
    if (const auto qnt = qnt_worker->qnt()) {
        auto* label = status_label(qnt->ask(QStringLiteral("INFO")).display(), this);
        statusBar()->addWidget(label);
        status_labels << label;
    }
}

// Comes after add_factory_status_labels(), which talks to the instruments from the calling thread,
// and after the signals are connected, so that no early result is missed.
void KPXApp::start_factory_threads() {
    factory_thread->start();
    qnt_thread->start();
}

// Each worker is told to abort before its instrument is closed. Nothing here waits for the
// threads; end_factory_threads() does that afterwards. Without factory mode there are no workers
// and nothing happens.
void KPXApp::stop_factory_workers() {
    if (factory_worker) {
        factory_worker->abort();
        factory_worker->close_eagle_eye();
    }
    if (qnt_worker) {
        qnt_worker->abort();
        qnt_worker->close_qnt();
    }
}

void KPXApp::end_factory_threads() {
    end_thread(factory_thread);
    end_thread(qnt_thread);
}

// Unlike stop_factory_workers(), this does not close the analyser, and it returns only when the
// worker's thread has ended. The wavemeter's thread runs on.
void KPXApp::pause_factory_worker() {
    if (!factory_worker) return;
    factory_worker->abort();
    end_thread(factory_thread);
}

void KPXApp::resume_factory_worker() {
    // A resume that arrives during closing must not start the thread again after it has been
    // ended.
    if (!factory_worker || shutting_down_) return;
    // Comes before start(), because run() may begin as soon as the thread is started.
    factory_worker->resume();
    factory_thread->start();
}

double KPXApp::lock_ramp_amplitude() const {
    return factory_settings ? factory_settings->default_ramp_amplitude() : default_ramp_amplitude;
}

// Only talks to the device and touches no widget, so it can run outside the GUI thread;
// show_factory_panel() then shows the result. The edges stay unset when the firmware does not pass
// the version check.
KPXApp::PanelReadings KPXApp::read_factory_panel(JUVDevice& d) {
    PanelReadings r;
    r.kp = d.ask_val(QStringLiteral("SLAVE,KP"));
    r.ki = d.ask_val(QStringLiteral("SLAVE,KI"));
    r.step = d.ask_val(QStringLiteral("SLAVE,STEP"));
    r.ramp_mA = d.ask_val(QStringLiteral("CURRENT,BIAS"), QStringLiteral("mA"));
    r.thresh = d.ask_val(QStringLiteral("SLAVE,THRESH"));
    r.modulation = d.ask(QStringLiteral("CURRENT,MOD")).display();
    if (check_version(MIN_FIRMWARE_VERSION, d.versions().value(QStringLiteral("UC"))))
        r.edges = d.ask(QStringLiteral("SLAVE,EDGEPOS")).display();
    return r;
}

void KPXApp::show_factory_panel(const PanelReadings& r) {
    GainSettings* gains = factory_settings->gain_settings;
    gains->Kp->setReading(r.kp);
    gains->Ki->setReading(r.ki);
    gains->step->setReading(r.step);

    RampSettings* ramp = factory_settings->ramp_settings;
    // Shown as "%d" (cut towards zero) and "%.2f".
    ramp->ramp_amp->setReading(std::trunc(r.ramp_mA));
    ramp->setpoint->setReading(r.thresh);
    ramp->modulation->setText(r.modulation);

    EdgePositionSettings* edges = factory_settings->edge_position_settings;
    if (r.edges) {
        edges->setReading(*r.edges);
    } else {
        juvlog::info(logger(), QStringLiteral("Please update the KPX firmware!"));
        // Fixed text takes the place of the missing reading, and the box is disabled so that the
        // operator cannot edit it as if it came from the driver.
        edges->setReading(QStringLiteral("0.58 0.55 0.6"));
        edges->setEnabled(false);
    }
}

void KPXApp::show_report_in_factory_panel(const Report& report) {
    // A key missing from the report reads as 0. A missing RAMP therefore leaves the panel's
    // amplitude alone, while a missing THRESH is shown as 0.
    const auto number = [&report](const char* key) {
        return report.value(QLatin1String(key)).toDouble();
    };
    RampSettings* ramp = factory_settings->ramp_settings;
    // A zero amplitude keeps the panel's value: the lock restores the ramp from it.
    if (number("RAMP") >= 1) ramp->ramp_amp->setReading(number("RAMP"));
    ramp->setpoint->setReading(number("THRESH"));
    ramp->modulation->setText(report.value(QStringLiteral("MOD")).toString());

    EagleEyeSettings* ee = factory_settings->eagle_eye_settings;
    if (!factory_worker->ee_open()) {
        EagleEyePlot* plot = factory_settings->eagle_eye_plot;
        // Old analyser data is removed once. Later reports find the plot empty and skip the
        // replot.
        if (!plot->raw_data->data()->isEmpty()) {
            plot->raw_data->data()->clear();
            plot->replot(QCustomPlot::rpQueuedReplot);
        }
        ee->ee_status->setChecked(false);
        ee->ee_connected->setChecked(false);
    } else {
        // Only the connection mark is set here; ee_status is left as it is, although losing the
        // analyser clears both.
        ee->ee_connected->setChecked(true);
    }
}

void KPXApp::got_eagle_eye_data(const EagleEyeData& record) {
    if (factory_settings) factory_settings->show_eagle_eye_data(record);
}

// Qt allows the clipboard to be used only from the GUI thread, so the worker sends its text here.
void KPXApp::got_clipboard(const QString& text) {
    QApplication::clipboard()->setText(text);
}

void KPXApp::got_frequency(double thz) {
    // The panel may lack a wavemeter box; the result is then dropped, as in the two methods below.
    if (!factory_settings || !factory_settings->qnt_box) return;
    factory_settings->qnt_box->show_frequency(thz);
}

void KPXApp::got_fringes(const Fringes& fringes) {
    if (!factory_settings || !factory_settings->qnt_box) return;
    factory_settings->qnt_box->show_fringes(fringes);
}

void KPXApp::got_qnt_error(const QString& text) {
    if (!factory_settings || !factory_settings->qnt_box) return;
    factory_settings->qnt_box->show_error(text);
}

void KPXApp::open_qnt_cmd() {
    // Without a worker or a wavemeter the commander is given a null instrument, which open() has
    // to accept.
    qnt_commander_.open(qnt_worker ? qnt_worker->qnt() : nullptr, this);
}
