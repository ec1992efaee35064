/*
 * Carries out switching, set point and lock actions by sending text commands to the device that
 * the worker holds, and passes new states on to the view. The ramp, span and current setters
 * refuse while the worker reports a lock and turn exceptions into a failed outcome. The on/off
 * switches, the temperature and the lock commands let exceptions through to the caller. Ramp
 * switching is built from two setters, amplitude and span, and the lock restores a zero amplitude
 * before it engages.
 */
#include "core/laser/kpx_controller.h"

#include <stdexcept>

#include "core/laser/kpx_common.h"
#include "core/laser/kpx_worker.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.kpx_controller");
    return l;
}

// "%d": cut towards zero.
QString whole(double value) {
    return QString::number(static_cast<long long>(value));
}

// A reply other than exactly "ON" counts as off.
bool replies_on(JUVDevice& d, const QString& query) {
    return d.ask(query).display() == QLatin1String("ON");
}

}  // namespace

const QString KPXController::kLockEngaged = QStringLiteral("Lock already engaged");
const QString KPXController::kLaserOff = QStringLiteral("Laser is off!");
const QString KPXController::kCurrentLocked =
    QStringLiteral("Cannot adjust current while being locked!");
const QString KPXController::kSpanLocked = QStringLiteral("Cannot adjust span while being locked!");
const QString KPXController::kRampLocked = QStringLiteral("Cannot adjust ramp while being locked!");
const QString KPXController::kSpanFailed =
    QStringLiteral("Setting span failed. Likely due to being locked.");
const QString KPXController::kRampFailed =
    QStringLiteral("Setting ramp failed. Likely due to being locked.");

KPXController::KPXController(const KPXWorker& worker, KPXControlView& view)
    : worker_(worker), view_(view) {}

JUVDevice& KPXController::driver() const {
    const auto device = worker_.dev();
    if (!device) throw AssertionError(QStringLiteral("Not connected"));
    return *device;  // the owner keeps the same object alive
}

// Reads the state from the device, not from the view, and sends the opposite; with `want` given,
// nothing is sent when that state already holds. The returned state is the one commanded, not one
// read back.
bool KPXController::toggle(const QString& query, const QString& prefix,
                           std::optional<bool> want) {
    JUVDevice& d = driver();
    const bool was_on = replies_on(d, query);
    if (want && *want == was_on) return was_on;
    d.cmd(prefix + (was_on ? QStringLiteral("OFF") : QStringLiteral("ON")));
    return !was_on;
}

bool KPXController::toggle_tec() {
    const bool on = toggle(QStringLiteral("TEC,ONOFF"), QStringLiteral("TEC,"), std::nullopt);
    view_.show_tec(on);
    return on;
}

bool KPXController::toggle_current() {
    const bool on =
        toggle(QStringLiteral("CURRENT,ONOFF"), QStringLiteral("CURRENT,"), std::nullopt);
    view_.show_current(on);
    return on;
}

bool KPXController::switch_tec(bool on) {
    const bool now = toggle(QStringLiteral("TEC,ONOFF"), QStringLiteral("TEC,"), on);
    view_.show_tec(now);
    return now;
}

bool KPXController::switch_current(bool on) {
    const bool now = toggle(QStringLiteral("CURRENT,ONOFF"), QStringLiteral("CURRENT,"), on);
    view_.show_current(now);
    return now;
}

ActionOutcome KPXController::toggle_ramp(double restore_mA) {
    // set_span() writes 1.0 or 0.0, so 0.1 splits on from off: a reading of 1.0 makes the
    // condition false and the ramp is turned off.
    return ramp_to(driver().ask_val(QStringLiteral("RAMP,SPAN")) < 0.1, restore_mA);
}

ActionOutcome KPXController::switch_ramp(bool on, double restore_mA) {
    // Already in the wanted state: done without a command, a lock check or a view update.
    if ((driver().ask_val(QStringLiteral("RAMP,SPAN")) >= 0.1) == on) return ActionOutcome::done();
    return ramp_to(on, restore_mA);
}

// Off zeroes the span and leaves the amplitude alone. On sends the amplitude first, then the span;
// the span is tried even if the amplitude fails, and the amplitude's outcome is then the one
// returned.
ActionOutcome KPXController::ramp_to(bool on, double restore_mA) {
    if (!on) return set_span(false);
    const ActionOutcome ramp = set_ramp(true, restore_mA);
    const ActionOutcome span = set_span(true);
    return ramp ? span : ramp;
}

ActionOutcome KPXController::set_span(bool on) {
    if (worker_.locked) {
        juvlog::info(logger(), kSpanLocked);
        return ActionOutcome::refused(kSpanLocked);
    }
    try {
        JUVDevice& d = driver();
        if (on) {
            d.cmd(QStringLiteral("CURRENT,MOD,N"));
            d.cmd(QStringLiteral("RAMP,SPAN,1.0"));
        } else {
            d.cmd(QStringLiteral("RAMP,SPAN,0.0"));
        }
    } catch (const std::exception& e) {
        juvlog::error(logger(), kSpanFailed);
        juvlog::debug(logger(), error_text(e));
        return ActionOutcome::failed(kSpanFailed, std::current_exception());
    }
    // Reached only after the commands went through; on refusal or failure the view keeps what it
    // showed.
    view_.show_span(on);
    return ActionOutcome::done();
}

ActionOutcome KPXController::set_ramp(bool on, double restore_mA) {
    if (worker_.locked) {
        juvlog::info(logger(), kRampLocked);
        return ActionOutcome::refused(kRampLocked);
    }
    try {
        if (on) {
            restore_ramp_amplitude(restore_mA);
        } else {
            driver().cmd(QStringLiteral("CURRENT,BIAS,0 mA"));
            view_.show_ramp_amplitude(0);
        }
    } catch (const std::exception& e) {
        juvlog::error(logger(), kRampFailed);
        juvlog::debug(logger(), error_text(e));
        return ActionOutcome::failed(kRampFailed, std::current_exception());
    }
    return ActionOutcome::done();
}

void KPXController::restore_ramp_amplitude(double amplitude_mA) {
    juvlog::info(logger(),
                 QStringLiteral("Warning: Ramp amplitude was 0. Reset to %1").arg(whole(amplitude_mA)));
    driver().cmd(QStringLiteral("CURRENT,BIAS,%1 mA").arg(whole(amplitude_mA)));
    // Shows the same whole number that was sent: 30.7 goes out as 30 and is shown as 30.
    view_.show_ramp_amplitude(static_cast<double>(static_cast<long long>(amplitude_mA)));
}

ActionOutcome KPXController::set_current(double current_mA) {
    if (worker_.locked) {
        juvlog::info(logger(), kCurrentLocked);
        return ActionOutcome::refused(kCurrentLocked);
    }
    try {
        // %f writes six decimals: 120.5 is sent as "ISET,120.500000 mA".
        driver().cmd(QString::asprintf("ISET,%f mA", current_mA));
    } catch (const std::exception& e) {
        // Not logged: the next report shows the set point the driver holds.
        return ActionOutcome::failed(error_text(e), std::current_exception());
    }
    return ActionOutcome::done();
}

// Unlike the current, the temperature can be set while locked, and an exception from the driver
// reaches the caller.
void KPXController::set_temperature(double temperature_C) {
    driver().cmd(QString::asprintf("TSET,%f", temperature_C));
}

// An engaged lock comes back as a refused outcome, but a laser that is off throws, as does a
// failing query or command, so callers have to handle both.
ActionOutcome KPXController::set_lock(double restore_mA) {
    if (worker_.locked) return ActionOutcome::refused(kLockEngaged);
    JUVDevice& d = driver();
    if (d.ask(QStringLiteral("CURRENT")).display() == QLatin1String("OFF"))
        throw std::runtime_error(kLaserOff.toStdString());
    juvlog::info(logger(), QStringLiteral("Engaging lock"));
    // A zeroed ramp gives the lock nothing to find the edge with: restore it first.
    if (d.ask_val(QStringLiteral("CURRENT,BIAS"), QStringLiteral("mA")) == 0)
        restore_ramp_amplitude(restore_mA);
    view_.lock_requested();
    d.cmd(QStringLiteral("SLAVE,LOCK"));
    return ActionOutcome::done();
}

void KPXController::set_unlock() {
    driver().cmd(QStringLiteral("SLAVE,UNLOCK"));
}

// Keeps a reported amplitude above 1 mA as the one to restore later: 45 is remembered and
// returned. For 1 or less, 30 is remembered and sent; the result is 30 if that worked, else the
// reported value, with 30 still remembered.
double KPXController::adopt_ramp_amplitude(double amplitude_mA, double& remembered_mA) {
    if (amplitude_mA > 1) {
        remembered_mA = amplitude_mA;
        return amplitude_mA;
    }
    remembered_mA = DEFAULT_RAMP_AMPLITUDE;
    return set_ramp(true, remembered_mA) ? remembered_mA : amplitude_mA;
}
