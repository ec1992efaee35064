// The mode-width measurement of the factory worker: from a locked single mode, step the current
// up and then down until the analyser sees the laser leave that mode, and report the edges.
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_common.h"
#include "core/laser/kpx_worker.h"
#include "core/link/device_owner.h"
#include "core/link/errors.h"
#include "core/link/event_wait.h"
#include "juvlog/log.h"

namespace {

// The logger is looked up at the first call and then reused, since a function-local static is
// initialised once.
const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.factory_worker");
    return l;
}

// Settling waits of a series (seconds) and the current changes that call for them (mA).
constexpr int kSettleLong = 30, kSettleMedium = 10, kSettleShort = 1;
// A change of exactly 100 or 10 mA already takes the longer wait, because settling_seconds
// compares with >=.
constexpr double kLargeStep = 100, kMediumStep = 10;

}  // namespace

// The line break belongs to the header, so series_table can append its rows directly. The four
// middle columns must keep the order in which format_mode_info prints them.
const QString FactoryWorker::kSeriesHeader =
    QStringLiteral("Start (mA), Centre (mA), Width (mA), Setpoint, Threshold, Check\n");
// The key is read again for each measurement in set_scan_bounds, so a changed setting takes effect
// at the next start.
const QString FactoryWorker::kScanBoundSetting = QStringLiteral("mode_scan_bound_mA");

// Used for the log line, the clipboard and the table rows alike, so a change here alters all
// three. asprintf writes a decimal point whatever the locale, which keeps the commas usable as
// separators.
QString FactoryWorker::format_mode_info(const ModeInfo& r) {
    return QString::asprintf("%.2f, %.2f, %.2f, %.2f", r.centre, r.width, r.setpoint, r.threshold);
}

// The order of the tests matters: comparisons with NaN are false, so without the finite test first
// such a result would pass the range tests below and count as plausible.
QString FactoryWorker::sanity_failure(const ModeInfo& r) {
    // Values that are not numbers at all (equal photodiode levels) fail as well.
    if (!std::isfinite(r.width) || !std::isfinite(r.setpoint) || !std::isfinite(r.threshold))
        return QStringLiteral("not a number");
    // A lower edge at or above the upper one: the start was not inside the mode.
    if (r.width <= 0) return QStringLiteral("width not above 0");
    // With P0 above P2, the set point exceeds 1 exactly when P1 is above P0, that is when the
    // level at the upper edge was higher than the last one before the lower edge.
    if (r.setpoint > 1) return QStringLiteral("set point above 1");
    // This also catches negative thresholds, which arise when P2 lies above P0, so the photodiode
    // rose at the lower edge instead of dropping.
    if (r.threshold < 0.01) return QStringLiteral("threshold below 0.01");
    // For a positive P0 this means that P2 was negative: P0 = 2 and P2 = -0.5 give 1.25.
    if (r.threshold > 1) return QStringLiteral("threshold above 1");
    return QString();
}

// Rows are keyed by the current the lock really held, not by the one asked for, so two requested
// starts that locked at an identical current share one row.
QString FactoryWorker::series_table(const QList<ModeRecord>& finished_in_order) {
    QMap<double, ModeRecord> by_start;
    // insert replaces the value of an existing key, which is how the later of two equal starts
    // wins; the map also provides the ascending order.
    for (const ModeRecord& r : finished_in_order) by_start.insert(r.value(QStringLiteral("I0")), r);
    QStringList logged;
    for (const ModeRecord& r : by_start) {
        QStringList parts;
        for (auto it = r.begin(); it != r.end(); ++it)
            parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value(), 0, 'f', 3);
        logged << QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // The raw records are logged before anything is computed, so the measured values stay in the
    // log even for a record that yields no row.
    juvlog::info(logger(), QStringLiteral("Mode data: ") + logged.join(QStringLiteral(", ")));
    QString text = kSeriesHeader;
    for (auto it = by_start.begin(); it != by_start.end(); ++it) {
        // The try stands inside the loop so that one bad record costs its own row and not the
        // table. The row is appended in one piece after the computation, so a throw leaves no half
        // line.
        try {
            const ModeInfo info = compute_mode_info(it.value());
            const QString failure = sanity_failure(info);
            // "start" is set for measurements within a series; a record without it falls back to
            // its "I0".
            const double start = it.value().value(QStringLiteral("start"), it.key());
            text += QString::asprintf("%.2f, ", start) + format_mode_info(info) +
                    (failure.isEmpty() ? QStringLiteral(", ok") : QStringLiteral(", failed: ") + failure) +
                    QLatin1Char('\n');
        } catch (const std::exception& e) {
            juvlog::error(logger(), QStringLiteral("Mode data at %1 mA: %2").arg(it.key()).arg(error_text(e)));
        }
    }
    return text;
}

// The sign is dropped, as moving down needs the same wait as moving up: 250 to 120 mA is 130 and
// waits 30 s, 120 to 105 mA waits 10 s, 105 to 104 mA waits 1 s.
int FactoryWorker::settling_seconds(double delta_mA) {
    const double d = std::abs(delta_mA);
    if (d >= kLargeStep) return kSettleLong;
    if (d >= kMediumStep) return kSettleMedium;
    return kSettleShort;
}

// Returns after the work has run, which callers rely on: they pass lambdas that write to their own
// local variables by reference. Without an owner or a device it throws, so callers must expect
// exceptions.
void FactoryWorker::on_driver(const std::function<void(JUVDevice&)>& work) {
    if (owner_) {
        owner_->call(work);
        return;
    }
    const auto dev = poller_ ? poller_->dev() : nullptr;
    if (!dev) throw AssertionError(QStringLiteral("Not connected"));
    work(*dev);
}

double FactoryWorker::iset_mA() {
    double mA = 0;
    on_driver([&mA](JUVDevice& d) { mA = d.ask_val(QStringLiteral("ISET"), QStringLiteral("mA")); });
    return mA;
}

// Averages the poller's latest scan rather than asking the driver. A missing or empty scan throws,
// which also keeps the division below from dividing by zero.
double FactoryWorker::photodiode_mean() {
    const auto scan = poller_ ? poller_->scan_data() : nullptr;
    if (!scan || scan->isEmpty()) throw std::runtime_error("No photodiode scan");
    double sum = 0;
    for (float v : *scan) sum += v;
    return sum / scan->size();
}

// The map is sorted by key, so the values appear as EE0, I0, I1 and so on, not in the order they
// were measured.
void FactoryWorker::log_record(const QString& title, const ModeRecord& record) {
    QStringList parts;
    for (auto it = record.begin(); it != record.end(); ++it)
        parts << QStringLiteral("%1: %2").arg(it.key()).arg(it.value(), 0, 'f', 3);
    juvlog::info(logger(), title + parts.join(QStringLiteral(", ")));
}

QString FactoryWorker::series_prefix() const {
    if (!series_ || series_->lines == 0) return QString();
    const int line = series_->lines - series_->current_mA_list.size();
    return QStringLiteral("Series line %1 of %2: ").arg(line).arg(series_->lines);
}

// The state alone does not tell whether work is under way: it is still none while a series settles
// or while a finished scan returns to its start. The timer, the released flag and the series cover
// those gaps, so callers must update them before reporting.
void FactoryWorker::progress(const QString& state) {
    const bool running = mode_width_state_.load() != MODE_WIDTH_NONE || released_ ||
                         (series_timer_ && series_timer_->isActive()) || series_.has_value();
    Q_EMIT mode_progress(running, running ? series_prefix() + state : state);
}

// Also the target of the series' settling timer, so each start current of a series passes through
// here. It asks for the lock and marks the measurement pending but does not wait;
// begin_measurement comes later through toggle_measurement_mode.
void FactoryWorker::queue_mode_measurement() {
    // Without an analyser the measurement could never start: nothing is locked or left pending.
    if (!ee_open()) {
        juvlog::warning(logger(), QStringLiteral("Mode-width measurement refused: no EagleEye"));
        // The remaining start currents would meet the same refusal, so the series is dropped as a
        // whole.
        if (series_) {
            drop_series_timer();
            series_.reset();
        }
        Q_EMIT got_error(QStringLiteral("Requires EagleEye"));
        progress(QStringLiteral("Idle"));
        return;
    }
    if (!poller_ || !poller_->locked.load()) {
        juvlog::info(logger(), QStringLiteral("Requested lock"));
        Q_EMIT toggle_lock(true);
    }
    mode_width_state_.store(MODE_WIDTH_PENDING);
    progress(QStringLiteral("Waiting for the lock to be stable"));
}

// Leaves the current alone. Once the lock has been released for a scan, restore_start is the one
// that also returns to "I0".
void FactoryWorker::stop_measuring() {
    mode_width_state_.store(MODE_WIDTH_NONE);
    Q_EMIT change_ramp(true);
    Q_EMIT change_span(true);
}

// Switching off depends on how far the measurement got: after the release the start current is
// owed too, before it ramp and span are enough.
void FactoryWorker::toggle_measurement_mode(bool state) {
    if (state)
        begin_measurement();
    else if (released_)
        restore_start();
    else
        stop_measuring();
}

// Blocks the worker's thread in 20 ms sleeps, so the poller's flag has to change from another
// thread. No slot can run here, so the atomic abort flag is what ends the wait early, also with
// false. A missing poller counts as released.
bool FactoryWorker::await_release_report() {
    QElapsedTimer waited;
    waited.start();
    while (poller_ && poller_->locked.load()) {
        if (abort_.load() || waited.elapsed() > kReleaseLimit * 1000) return false;
        QThread::msleep(20);
    }
    return true;
}

// The flag is cleared first, so the debt is settled once. The wait comes before the signals
// because the window would refuse the current change while the lock is still reported.
void FactoryWorker::restore_start() {
    released_ = false;
    mode_width_state_.store(MODE_WIDTH_NONE);
    if (!await_release_report())
        juvlog::warning(logger(), QStringLiteral("The lock still shows engaged; restoring anyway"));
    // Without this check a record lacking "I0" would yield the default 0 and send the laser
    // current to zero.
    if (mode_record_.contains(QStringLiteral("I0")))
        Q_EMIT change_current(mode_record_.value(QStringLiteral("I0")));
    Q_EMIT change_ramp(true);
    Q_EMIT change_span(true);
}

// Restoring comes before moving on, so that the old start current is requested before the next
// line's current and cannot override it. The failed record is not added to the series, so it gets
// no row in the table.
void FactoryWorker::fail_measurement(const QString& text) {
    juvlog::error(logger(), text);
    if (released_)
        restore_start();
    else
        mode_width_state_.store(MODE_WIDTH_NONE);
    Q_EMIT got_error(text);
    if (series_)
        next_mode_measurement();
    else
        progress(QStringLiteral("Failed"));
}

// Example: a start of 120 mA with the default bound gives 115 to 125 mA, and a driver limit of 122
// lowers the top to 122. A start of 3 mA gives 0 to 8, as the lower bound stops at zero.
void FactoryWorker::set_scan_bounds(double start_mA, std::optional<double> limit_mA) {
    bool ok = false;
    double bound = QSettings().value(kScanBoundSetting, kDefaultScanBound).toDouble(&ok);
    // Written as a negation so that NaN is rejected together with zero, negative values and text
    // that is not a number.
    if (!ok || !(bound > 0)) bound = kDefaultScanBound;
    lower_bound_mA_ = std::max(0.0, start_mA - bound);
    upper_bound_mA_ = start_mA + bound;
    if (limit_mA && *limit_mA > 0) upper_bound_mA_ = std::min(upper_bound_mA_, *limit_mA);
}

// Unlocks the driver at its present current, checks the verdict, waits for the release to be
// reported and settles before it arms the scan. Driver errors are thrown to the caller.
void FactoryWorker::begin_measurement() {
    // The peak of this scan becomes the reference "EE0", so a missing or empty one ends the start
    // before the driver is touched.
    if (!ee_open() || !ee_data_ || ee_data_->isEmpty()) {
        Q_EMIT got_error(QStringLiteral("Requires EagleEye"));
        progress(QStringLiteral("Idle"));
        return;
    }
    // An abort can run as a slot on this same thread while ui_sleep handles events; comparing the
    // counter afterwards is how this function notices.
    const quint64 aborts = aborts_;
    // The driver holds the current the lock found: that, not the set point from before the
    // lock, is where the measurement starts.
    double held = 0;
    std::optional<double> limit;
    // The current is read after the unlock command, so the value is the one held from then on. A
    // failed ISET query leaves the function, while a failed ILIM query merely leaves the limit
    // empty.
    on_driver([&held, &limit](JUVDevice& d) {
        d.cmd(QStringLiteral("SLAVE,UNLOCK,HOLD"));
        held = d.ask_val(QStringLiteral("ISET"), QStringLiteral("mA"));
        try {
            limit = d.ask_val(QStringLiteral("ILIM"), QStringLiteral("mA"));
        } catch (const std::exception&) {
            // A driver without a current limit query: the setting's bound alone applies.
        }
    });
    // This is the verdict on the last tested scan; no new scan is taken here. In a series a start
    // that fails it is skipped and gets no row.
    if (!eagle_eye_data_.ee_status) {
        if (series_) {
            juvlog::info(logger(), QStringLiteral("Not single mode at %1 mA, skipped").arg(held));
            next_mode_measurement();
        } else {
            Q_EMIT got_error(QStringLiteral("Must be initially single mode"));
            progress(QStringLiteral("Not single mode at the start"));
        }
        return;
    }
    // From here on every way out has to give the start current back. The flag and "I0" are set
    // together before the first wait, so an abort or a failure finds both.
    released_ = true;
    mode_record_ = ModeRecord{{QStringLiteral("I0"), held}};
    set_scan_bounds(held, limit);
    // The window refuses current and span changes while the poller still reports the lock.
    if (!await_release_report()) {
        // After an abort, or when the loop is ending, the missing report is not an error worth
        // showing.
        if (aborts == aborts_ && !abort_.load())
            fail_measurement(QStringLiteral("The driver did not report the lock released"));
        return;
    }
    Q_EMIT change_current(held);
    Q_EMIT change_span(false);
    progress(QStringLiteral("Settling 1 s"));
    ui_sleep(1.0);
    // An abort during the wait has restored the driver already.
    if (aborts != aborts_ || abort_.load()) return;
    juvlog::info(logger(), QStringLiteral("Beginning mode measurement"));
    // Later scans are compared with this peak: falling below EE_PEAKSCAN times it counts as
    // leaving the mode even if the verdict is still single mode.
    mode_record_[QStringLiteral("EE0")] = *std::max_element(ee_data_->begin(), ee_data_->end());
    if (series_ && series_->start_mA) mode_record_[QStringLiteral("start")] = *series_->start_mA;
    // Set last, because do_measure_mode acts on this state; until the settling is over no step can
    // be taken.
    mode_width_state_.store(MODE_WIDTH_START);
    progress(QString::asprintf("Searching upper edge: %.1f mA, step %.1f", held, kCurrentStep));
}

// Takes one step per call. Example: held at 120.0 mA, the mode is lost at 120.4 (I1); the current
// returns to 120.0 and steps down until it is lost at 119.5 (I2); the next call reads P2 there and
// finishes.
void FactoryWorker::do_measure_mode(bool single_mode) {
    // Both readings come before the switch, so a failed one throws while state and record are
    // still unchanged.
    const double p = photodiode_mean();
    // The current is read back, not counted. If the last request has not been carried out yet, the
    // same target is requested again instead of skipping a step.
    const double current = iset_mA();
    ModeRecord& r = mode_record_;
    switch (mode_width_state_.load()) {
        case MODE_WIDTH_START: {
            const double top = ee_data_ && !ee_data_->isEmpty()
                                   ? *std::max_element(ee_data_->begin(), ee_data_->end())
                                   : 0.0;
            if (top < EE_PEAKSCAN * r.value(QStringLiteral("EE0"))) {
                juvlog::info(logger(), QStringLiteral("EE peak amplitude dropped too far, indicates multi-mode"));
                single_mode = false;
            }
            // The next current is tested, not the present one, and 1e-6 absorbs rounding: with a
            // bound of 125.0 the step from 124.9 is taken and the one from 125.0 fails.
            if (single_mode) {
                // A verdict that never changes would otherwise drive the current without end.
                if (current + kCurrentStep > upper_bound_mA_ + 1e-6) {
                    fail_measurement(QString::asprintf(
                        "No upper mode edge up to %.2f mA: measurement stopped", upper_bound_mA_));
                    return;
                }
                Q_EMIT change_current(current + kCurrentStep);
                progress(QString::asprintf("Searching upper edge: %.1f mA, step %.1f",
                                           current + kCurrentStep, kCurrentStep));
            } else {
                juvlog::info(logger(), QString::asprintf("Found edge 1 at %.2f mA", current));
                // The edge is the first current at which the mode was gone, so it lies up to one
                // step beyond the last good one.
                r[QStringLiteral("I1")] = current;
                r[QStringLiteral("P1")] = p;
                // A first value for P0, so that the record is complete even if the downward search
                // ends at its first reading.
                r[QStringLiteral("P0")] = p;
                // The downward search starts from "I0", since the range between it and the upper
                // edge has already been seen as single mode.
                Q_EMIT change_current(r.value(QStringLiteral("I0")));
                mode_width_state_.store(MODE_WIDTH_FIRST);
                progress(QString::asprintf("Searching lower edge: %.1f mA, step %.1f",
                                           r.value(QStringLiteral("I0")), kCurrentStep));
            }
            break;
        }
        case MODE_WIDTH_FIRST:
            // The photodiode mean is compared here: a level below the one at the upper edge ends
            // the search even when the analyser still reports single mode.
            if (p < r.value(QStringLiteral("P1"))) {
                juvlog::info(logger(), QStringLiteral("EE peak height dropped, indicates mode-hop"));
                single_mode = false;
            }
            if (single_mode) {
                if (current - kCurrentStep < lower_bound_mA_ - 1e-6) {
                    fail_measurement(QString::asprintf(
                        "No lower mode edge down to %.2f mA: measurement stopped", lower_bound_mA_));
                    return;
                }
                Q_EMIT change_current(current - kCurrentStep);
                // Overwritten at each good step, so in the end it holds the level of the last
                // single-mode reading before the lower edge.
                r[QStringLiteral("P0")] = p;
                progress(QString::asprintf("Searching lower edge: %.1f mA, step %.1f",
                                           current - kCurrentStep, kCurrentStep));
            } else {
                juvlog::info(logger(), QString::asprintf("Found edge 2 at %.2f mA", current));
                // No current change is requested here, so the next call reads the photodiode at
                // the lower edge itself.
                r[QStringLiteral("I2")] = current;
                mode_width_state_.store(MODE_WIDTH_SECOND);
                progress(QStringLiteral("Reading the photodiode at the lower edge"));
            }
            break;
        case MODE_WIDTH_SECOND: {
            r[QStringLiteral("P2")] = p;
            // Cleared before the wait below so that no further step is taken meanwhile. The
            // released flag stays set, so an abort during that wait still restores the start
            // current.
            mode_width_state_.store(MODE_WIDTH_NONE);
            log_record(QStringLiteral("Mode record: "), r);
            const double start = r.value(QStringLiteral("I0"));
            const quint64 aborts = aborts_;
            // Goes below the start and then up to it, so that the start is approached from below:
            // 120 mA is reached by way of 118.
            Q_EMIT change_current(start - kFallBack);
            progress(QStringLiteral("Returning to the start current"));
            ui_sleep(0.5);
            if (aborts != aborts_ || abort_.load()) return;
            Q_EMIT change_current(start);
            released_ = false;
            do_events();
            const ModeRecord finished = r;
            // Tested after the events were handled, because an abort among them drops the series.
            if (series_) {
                series_->done.append(finished);
                // Called for its log line and its check of the record; the result is dropped,
                // since series_table computes it again.
                compute_mode_info(finished);
                next_mode_measurement();
            } else {
                // A failure to report is caught here so that ramp and span are still switched back
                // on below. In a series next_mode_measurement does that.
                try {
                    show_mode_info(finished);
                } catch (const std::exception& e) {
                    juvlog::exception(logger(), QStringLiteral("Reporting the mode width failed"), e);
                    Q_EMIT got_error(QStringLiteral("Failed to measure mode edges"));
                }
                Q_EMIT change_ramp(true);
                Q_EMIT change_span(true);
                progress(QStringLiteral("Done"));
            }
            break;
        }
        default:
            break;
    }
}

// Example: I1 = 120.4, I2 = 119.5, P0 = 2.0, P1 = 1.6 and P2 = 1.0 give centre 119.95, width 0.9,
// set point (1.8 - 1.0) / 1.0 = 0.8 and threshold 0.5.
ModeInfo FactoryWorker::compute_mode_info(const ModeRecord& record) {
    // A missing key would otherwise read as 0 and give a believable but wrong result.
    for (const char* key : {"I1", "I2", "P0", "P1", "P2"}) {
        if (!record.contains(QLatin1String(key)))
            throw std::invalid_argument(QStringLiteral("Mode record has no %1").arg(key).toStdString());
    }
    const double i1 = record.value(QStringLiteral("I1")), i2 = record.value(QStringLiteral("I2"));
    const double p0 = record.value(QStringLiteral("P0")), p1 = record.value(QStringLiteral("P1"));
    const double p2 = record.value(QStringLiteral("P2"));
    ModeInfo r;
    r.centre = (i1 + i2) / 2;
    r.width = i1 - i2;
    // The midpoint of P0 and P1 on a scale where P2 is 0 and P0 is 1. Equal P0 and P2 do not
    // throw: the floating-point division gives infinity or NaN, which sanity_failure reports.
    r.setpoint = ((p0 + p1) / 2 - p2) / (p0 - p2);
    r.threshold = (p0 - p2) / std::abs(p0);
    juvlog::info(logger(), QStringLiteral("Mode-width values: ") + format_mode_info(r));
    return r;
}

// An incomplete record throws before any signal is sent. The values go to the clipboard even when
// the sanity check fails.
void FactoryWorker::show_mode_info(const ModeRecord& record) {
    const ModeInfo r = compute_mode_info(record);
    Q_EMIT got_clipboard(format_mode_info(r));
    const QString box = QString::asprintf(
        "Mode center: %.2f mA<br>Mode width: %.2f mA<br>Lock setpoint: %.2f<br>Step threshold: %.2f",
        r.centre, r.width, r.setpoint, r.threshold);
    if (!sanity_failure(r).isEmpty())
        Q_EMIT got_error(QStringLiteral("Failed sanity check: check seed mode<p>") + box);
    else
        Q_EMIT got_info(QStringLiteral("Mode information"), box);
}

// Reached after a finished, failed or skipped line and at the start of a series. It ends the
// current line, then either moves to the next start current or reports the table.
void FactoryWorker::next_mode_measurement() {
    const QVector<double> remaining = series_ ? series_->current_mA_list : QVector<double>();
    stop_measuring();
    released_ = false;
    if (!remaining.isEmpty()) {
        // Taken off the list before progress is called, because series_prefix derives the line
        // number from what is left.
        const double next = series_->current_mA_list.takeFirst();
        series_->start_mA = next;
        int settle = kSettleLong;
        try {
            settle = settling_seconds(next - iset_mA());
        } catch (const std::exception& e) {
            // Without the present current, wait as long as for the largest move.
            juvlog::warning(logger(), QStringLiteral("Current set point unknown (%1)").arg(error_text(e)));
        }
        Q_EMIT change_current(next);
        juvlog::info(logger(), QStringLiteral("Measuring mode-width at %1").arg(next));
        if (settle > kSettleShort)
            juvlog::info(logger(), QStringLiteral("Waiting %1 seconds for thermalisation").arg(settle));
        // One timer serves the whole series, and starting it again restarts the wait. It is made
        // here so that it belongs to the worker's thread, where drop_series_timer deletes it.
        if (!series_timer_) {
            series_timer_ = new QTimer(this);
            series_timer_->setSingleShot(true);
            connect(series_timer_, &QTimer::timeout, this, &FactoryWorker::queue_mode_measurement);
        }
        series_timer_->start(settle * 1000);
        progress(QString::asprintf("%.2f mA, settling %d s", next, settle));
        return;
    }
    const QString text = series_table(series_ ? series_->done : QList<ModeRecord>());
    Q_EMIT got_clipboard(text);
    QString html = text;
    // The clipboard gets the table with plain line breaks; the message is shown as HTML, which
    // would run the lines together.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    Q_EMIT got_info(QStringLiteral("Mode information"), QStringLiteral("Mode information:<p>") + html);
    // Dropped before the last progress call, which would otherwise still report a running
    // measurement.
    series_.reset();
    progress(QStringLiteral("Series done"));
}

// Replaces a series already held. An empty list goes straight to the report, which then consists
// of the header line.
void FactoryWorker::start_mode_series(const QVector<double>& currents_mA) {
    series_ = Series{currents_mA, {}, static_cast<int>(currents_mA.size()), std::nullopt};
    try {
        next_mode_measurement();
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Starting the mode-width series failed"), e);
        Q_EMIT got_error(error_text(e));
    }
}

void FactoryWorker::drop_series_timer() {
    if (!series_timer_) return;
    series_timer_->stop();
    delete series_timer_;
    series_timer_ = nullptr;
}

// May run inside a wait of begin_measurement or do_measure_mode. The counter tells that caller,
// once its wait returns, to stop without touching the driver again.
void FactoryWorker::abort_mode_measurement() {
    ++aborts_;
    // A settling wait still running would otherwise lock and measure after the abort.
    drop_series_timer();
    // Cleared before progress is called, so that the panel sees the measurement as ended.
    series_.reset();
    if (released_)
        restore_start();
    else
        stop_measuring();
    juvlog::info(logger(), QStringLiteral("Mode-width measurement aborted"));
    progress(QStringLiteral("Aborted"));
}
