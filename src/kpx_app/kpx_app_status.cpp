// KPXApp: what the poller brings from the driver, shown in the window: button looks, readings,
// the scan with the lock marks, the time series since the lock began, lock edges, relocks
// reported by the event log, and the poller's "firmware update mode?" stop.
#include <QAction>
#include <QDateTime>
#include <QTime>
#include <QLabel>
#include <QStatusBar>
#include <QTextStream>
#include <QMetaObject>

#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui.h"
#include "gui/windows/logui.h"
#include "juvlog/log.h"
#include "kpx_app/action_messages.h"
#include "kpx_app/button_looks.h"
#include "core/program/qt_handover_tsan.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_status");
    return l;
}

// Written to the error output (and the log): failures that cost the operator nothing but a
// skipped update.
void report_to_error_output(const QString& what, const std::exception& e) {
    juvlog::exception(logger(), what, e);
    QTextStream(stderr) << what << ": " << error_text(e) << Qt::endl;
}

// A report entry that holds a decimal number as text ("KPX", "PDV").
double number_in(const Report& report, const QString& key) {
    const QString text = report.value(key).toString().trimmed();
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok)
        throw ValueError(
            QStringLiteral("could not convert string to float: '%1' (%2)").arg(text, key));
    return value;
}

double now_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

}  // namespace

void KPXApp::got_report(const Report& report) {
    if (shutting_down_) return;  // queued before the shutdown: the device is gone
    last_report_time_ = QDateTime::currentDateTimeUtc();
    check_for_restart(report);
    show_report(report);
    update_controls();
    Q_EMIT report_shown(report);
}

void KPXApp::show_report(const Report& report) {
    const auto text = [&report](const char* key) {
        return report.value(QLatin1String(key)).toString();
    };
    const auto number = [&report](const char* key) {
        return report.value(QLatin1String(key)).toDouble();
    };

    set_onoff_look(btn_tec_on_off, text("TEC_ONOFF") == QLatin1String("ON"));
    set_onoff_look(btn_current_on_off, text("ONOFF") == QLatin1String("ON"));
    // The lock code carried in this report, not the poller's live one.
    const int code = report.value(QStringLiteral("LOCK")).toInt();
    set_onoff_look(btn_ramp_on_off, !lock_look(code).ramp_off && number("SPAN") >= 0.1);
    set_lock_look(btn_lock, code);
    watch_lock(code);

    current->setReading(number("ISET"));
    temperature->setReading(number("TSET"));
    tactual->setText(text("TEMP") + QStringLiteral(" °C"));
    ramp_amplitude->setText(QString::number(static_cast<long long>(number("RAMP"))) +
                            QStringLiteral(" mA"));
    setpoint->setText(QString::asprintf("%.2f a.u.", number("THRESH")));

    try {
        if (code != 0) {
            // After Unlock no sample is taken until the next lock edge.
            if (!series_stopped_)
                append_sample(number_in(report, QStringLiteral("KPX")),
                              number_in(report, QStringLiteral("PDV")));
            was_locked = true;
        } else if (was_locked) {
            // The lock has ended: what it held back goes to the file now.
            data_log_written(log.flush());
            was_locked = false;
        }
        if (factory_settings) show_report_in_factory_panel(report);
        if (report_failure_.end())
            juvlog::info(logger(), QStringLiteral("Reports are handled fully again"));
    } catch (const DataLogError& e) {
        data_log_failed(e);
    } catch (const std::exception& e) {
        // Four reports a second may fail the same way: once per episode in full.
        if (report_failure_.begin())
            report_to_error_output(QStringLiteral("Report not fully handled"), e);
        else
            juvlog::debug(logger(), QStringLiteral("Report not fully handled: ") + error_text(e));
    }
}

void KPXApp::append_sample(double current_mA, double pd_voltage) {
    if (!log.t0) throw AssertionError(QStringLiteral("Start time t0 missing."));
    int written = 0;
    try {
        written = log.append_sample(current_mA, pd_voltage);
    } catch (const DataLogError&) {
        show_samples();  // the sample is held for the plots all the same
        throw;
    }
    // Most samples wait for their block: nothing written, nothing to show (the location shown
    // is looked up again only when rows reach the file).
    if (written > 0) data_log_written(written);
    show_samples();
}

void KPXApp::show_samples() {
    graphs->show_time_series(log.sample_values[0], log.sample_values[1], log.sample_values[2],
                             log.t0);
}

void KPXApp::lock_changed(bool locked) {
    if (shutting_down_ || !locked) return;  // an unlock keeps the last lock's plots
    handle_lock_edge();
}

void KPXApp::handle_lock_edge() {
    // The samples of the previous lock that are still held back go to the file before the
    // reset drops them (a relock can follow a lock without a report of lock code 0 between).
    if (log.enabled && log.backlog_counter > 0) flush_pending_samples(QStringLiteral("lock edge"));
    log.t0 = now_seconds();
    log.reset();  // samples a failed write left pending are carried to the next write
    series_stopped_ = false;
    show_samples();
    set_plot_regions();
}

void KPXApp::set_plot_regions() {
    // Read on the owner's thread, shown here.
    owner->submit([this](JUVDevice& d) {
        try {
            const auto device = worker->dev();
            if (!device) throw AssertionError(QStringLiteral("Not connected"));
            const TextDict record = d.ask_dict(QStringLiteral("SLAVE,INITIAL"));
            const double pd1 = convert_measurement(record.value(QStringLiteral("PD1")));
            const double pdl = convert_measurement(record.value(QStringLiteral("PDL")));
            const double start = convert_measurement(record.value(QStringLiteral("KPX")));
            QMetaObject::invokeMethod(
                this,
                [this, pd1, pdl, start] {
                    if (shutting_down_) return;
                    // The band runs from the start value mirrored about the lock level to the
                    // start value.
                    graphs->show_lock_start(normalise_pd(2 * pdl - pd1), normalise_pd(pd1),
                                            normalise_pd(pdl), start);
                },
                Qt::QueuedConnection);
        } catch (const std::exception& e) {
            juvlog::error(logger(),
                          QStringLiteral("Reading the lock start record failed: ") + error_text(e));
            QMetaObject::invokeMethod(
                this, [this] { if (!shutting_down_) graphs->hide_pd_marks(); },
                Qt::QueuedConnection);
        }
    });
}

void KPXApp::got_scan(const Scan& scan) {
    if (shutting_down_) return;
    // Samples that are not finite numbers are gaps: an infinity must not become a point.
    const ScanCurve curve = scan_curve(scan);
    graphs->show_scan(curve.x, curve.y);
    place_lock_marks_for_scan();
}

void KPXApp::place_lock_marks_for_scan() {
    // Asked by the owner ("version", then "SLAVE,EDGEPOS"); one request at a time.
    if (edges_pending_ || !queries || !owner) return;
    edges_pending_ = true;
    owner->submit([q = queries.get()](JUVDevice&) { q->query_edge_positions(); });
}

void KPXApp::got_edge_positions(const EdgePositions& edges) {
    edges_pending_ = false;
    if (shutting_down_) return;
    if (edges_failure_.end()) juvlog::info(logger(), QStringLiteral("Lock marks updated again"));
    graphs->place_lock_marks(edges.pos, edges.low, edges.high);
}

void KPXApp::request_backlog() {
    if (backlog_pending_ || shutting_down_ || !queries || !events || !owner) return;
    backlog_pending_ = true;
    const QString command = events->backlog_command(events->now());
    owner->submit([q = queries.get(), command](JUVDevice&) { q->query_backlog(command); });
}

void KPXApp::got_backlog(const QString& handed_over, double now) {
    const QString reply = taken_over(handed_over);  // the event log keeps parts of it
    backlog_pending_ = false;
    if (shutting_down_) return;
    if (backlog_failure_.end()) juvlog::info(logger(), QStringLiteral("Event log read again"));
    try {
        events->apply_backlog(reply, now);
    } catch (const std::exception& e) {
        if (backlog_failure_.begin()) report_to_error_output(QStringLiteral("Event log"), e);
    }
    backlog_primed_ = true;
}

void KPXApp::link_lost(const QString& handed_over) {
    if (shutting_down_) return;
    const QString reason = taken_over(handed_over);
    link_lost_ = true;
    if (!before_loss_) before_loss_ = last_snapshot_;
    const QString text = QStringLiteral("Driver not answering");
    link_state->setText(text + QStringLiteral(": ") + link_loss_reason(reason));
    link_state->setVisible(true);
    // The lock's state is the last one seen, not the driver's now: greyed, with its time.
    const QString seen =
        last_report_time_.isValid()
            ? QStringLiteral(", last seen ") +
                  last_report_time_.toLocalTime().toString(QStringLiteral("HH:mm:ss"))
            : QString();
    lock_link_state->setText(text + seen);
    lock_link_state->setVisible(true);
    set_stale_lock_look(btn_lock);
    mark_readings_stale(true);
    discard_unconfirmed_entries();
    update_controls();
}

void KPXApp::link_restored() {
    if (shutting_down_) return;
    link_lost_ = false;
    compare_after_restore_ = true;
    link_state->setVisible(false);
    lock_link_state->setVisible(false);
    // What was said about the lost link no longer holds.
    close_link_boxes();
    mark_readings_stale(false);
    update_controls();
}

void KPXApp::update_controls() {
    // The link and the pending actions decide, nothing else: the state can never stay stuck.
    const bool usable = !link_lost_ && !shutting_down_ && polling_;
    for (QWidget* w : std::initializer_list<QWidget*>{
             btn_tec_on_off, btn_current_on_off, btn_ramp_on_off, current, temperature,
             btn_lock, btn_unlock}) {
        if (!w) continue;
        const bool enabled = usable && !pending_.contains(w);
        // A control that loses its focus by being disabled hands it to the window, not to the
        // next box in the chain (a box with the focus takes no readings).
        if (!enabled && w->hasFocus()) setFocus();
        w->setEnabled(enabled);
    }
    // The Laser menu's entries follow their buttons, in the same order.
    const QWidget* buttons[] = {btn_tec_on_off, btn_current_on_off, btn_ramp_on_off, btn_lock,
                                btn_unlock};
    for (int i = 0; i < laser_actions_.size() && i < 5; ++i)
        laser_actions_[i]->setEnabled(usable && !pending_.contains(buttons[i]));
}

void KPXApp::mark_readings_stale(bool stale) {
    // Grey and with a tool tip: the values are the last the driver sent.
    const QString look = stale ? QStringLiteral("color: gray;") : QString();
    const QString tip = stale ? QStringLiteral("Stale: the driver is not answering") : QString();
    for (QLabel* label : {tactual, ramp_amplitude, setpoint}) {
        label->setStyleSheet(look);
        label->setToolTip(tip);
    }
    for (QWidget* box : std::initializer_list<QWidget*>{current, temperature})
        box->setToolTip(tip);
    btn_lock->setToolTip(stale ? QStringLiteral("Last seen: the driver is not answering")
                               : QString());
}

void KPXApp::check_log_event(const QString& text) {
    if (shutting_down_) return;
    // The driver relocked by itself: the poller takes the lock it sees next as a new lock edge,
    // so the time series restart at the relock.
    if (text.contains(QLatin1String("relock"))) worker->status = 0;
    watch_event(text);
}

void KPXApp::ask_iap() {
    if (shutting_down_) return;
    // The owner's poll has stopped already (its cycle asked it to).
    polling_ = false;
    update_controls();
    if (msgbox_yesno(this, QStringLiteral("Error"),
                     QStringLiteral("Device did not respond to commands - potentially in firmware "
                                    "update mode. Try again?"))) {
        restart_poller_when_stopped();
    } else {
        close();
    }
}
