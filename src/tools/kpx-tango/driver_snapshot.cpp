/*
 * Turns a poller report, a set of named values, into typed readings and derives from them the
 * device state and a status line. take_report() fills the fields, state_of() ranks link, current
 * and lock in that order, and status_of() words the result. Nothing here locks or talks to the
 * driver; the functions work only on the snapshot they are given.
 */
#include "driver_snapshot.h"

#include <QDateTime>

#include "core/laser/kpx_common.h"
#include "core/link/errors.h"

namespace {

// A missing key fails as well: its value becomes an empty text, which is no number. Surrounding
// blanks are allowed, so " 25.10 " gives 25.1.
double number(const Report& report, const char* key) {
    const QVariant value = report.value(QLatin1String(key));
    bool ok = false;
    const double v = value.toString().trimmed().toDouble(&ok);
    if (!ok)
        throw ValueError(QStringLiteral("Report value %1 is not a number: %2")
                             .arg(QLatin1String(key), value.toString()));
    return v;
}

// "0x000A"
QString hex4(int code) {
    // Upper case is applied to the digits alone, so 10 becomes 0x000A and the prefix keeps its
    // small x.
    return QStringLiteral("0x") + QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')).toUpper();
}

QString since_text(const DriverSnapshot& s) {
    // Seconds back to milliseconds, then shown in local time.
    return QDateTime::fromMSecsSinceEpoch(qint64(s.silent_since * 1000))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

// Assigns field by field, so a throw halfway leaves earlier fields changed; the caller works on a
// copy for that reason.
void DriverSnapshot::take_report(const Report& report) {
    const auto text = [&report](const char* key) {
        return report.value(QLatin1String(key)).toString();
    };
    lock_code = report.value(QStringLiteral("LOCK")).toInt();
    locked = (lock_code & STATUS_LOCKED) != 0;
    stable = (lock_code & STATUS_STABLE) != 0;
    actual_temperature = number(report, "TEMP");
    temperature_setpoint = number(report, "TSET");
    current = number(report, "ISET");
    ramp_amplitude = number(report, "RAMP");
    threshold = number(report, "THRESH");
    // PDV may be absent and then reads 0, but a PDV that is present and unreadable still throws.
    photodiode = report.contains(QStringLiteral("PDV")) ? number(report, "PDV") : 0.0;
    tec_on = text("TEC_ONOFF") == QLatin1String("ON");
    current_on = text("ONOFF") == QLatin1String("ON");
    ramp_on = number(report, "SPAN") >= 0.1;
    // Set last, so a first report that throws does not count as received.
    have_report = true;
}

// The order decides: with the current off the state is Off whatever the lock bits say.
DriverState state_of(const DriverSnapshot& s) {
    // A driver that was heard of once, or whose link has failed, is in fault while silent;
    // until then the server is still starting.
    if (!s.answering)
        return s.have_report || !s.last_error.isEmpty() ? DriverState::Fault : DriverState::Init;
    if (!s.have_report) return DriverState::Init;
    if (!s.current_on) return DriverState::Off;
    if (!s.locked) return DriverState::On;
    return s.stable ? DriverState::Running : DriverState::Moving;
}

QString status_of(const DriverSnapshot& s) {
    switch (state_of(s)) {
        case DriverState::Init:
            if (s.answering)
                return QStringLiteral("Connected; waiting for the driver's first report since %1")
                    .arg(since_text(s));
            return QStringLiteral("Connecting to the driver");
        case DriverState::Fault: {
            const QString since = since_text(s);
            // Replaces line breaks on a copy, keeping the status on one line.
            return QStringLiteral("The driver does not answer since %1: %2")
                .arg(since, QString(s.last_error).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        }
        case DriverState::Off:
            return QStringLiteral("The laser current is off");
        case DriverState::On:
            return QStringLiteral("The laser current is on, not locked (lock code %1)")
                .arg(hex4(s.lock_code));
        case DriverState::Moving:
            return QStringLiteral("Lock engaged, not yet stable (lock code %1)")
                .arg(hex4(s.lock_code));
        case DriverState::Running:
            return QStringLiteral("Locked and stable (lock code %1)").arg(hex4(s.lock_code));
    }
    // Not reached for the six states; it gives the function a value on every path.
    return QString();
}
