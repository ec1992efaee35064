/*
 * Reduces a status report to two switches and two set points, compares two such snapshots, and
 * words the later one for the operator.
 */
#include "kpx_app/driver_restart.h"

#include <cmath>

namespace {

QString on_off(bool on) {
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

}  // namespace

DriverSnapshot DriverSnapshot::from_report(const Report& report) {
    DriverSnapshot s;
    // Any text other than exactly "ON" reads as off.
    s.tec_on = report.value(QStringLiteral("TEC_ONOFF")).toString() == QLatin1String("ON");
    s.current_on = report.value(QStringLiteral("ONOFF")).toString() == QLatin1String("ON");
    s.tset_C = report.value(QStringLiteral("TSET")).toDouble();
    s.iset_mA = report.value(QStringLiteral("ISET")).toDouble();
    return s;
}

bool looks_restarted(const DriverSnapshot& before, const DriverSnapshot& now) {
    // Half of the last decimal: 25.00 against 25.01 counts as changed, while floating-point noise
    // between equal readings does not.
    constexpr double kSamePoint = 0.005;  // the reports' two decimals
    return before.tec_on != now.tec_on || before.current_on != now.current_on ||
           std::abs(before.tset_C - now.tset_C) > kSamePoint ||
           std::abs(before.iset_mA - now.iset_mA) > kSamePoint;
}

QString restart_text(const DriverSnapshot& now) {
    // Equal switches share one clause; otherwise each is named, as in "TEC is on, current is off".
    const QString switches =
        now.tec_on == now.current_on
            ? QStringLiteral("TEC and current are %1").arg(on_off(now.tec_on))
            : QStringLiteral("TEC is %1, current is %2").arg(on_off(now.tec_on), on_off(now.current_on));
    return QStringLiteral("The driver restarted: %1, set points back to %2 °C / %3 mA")
        .arg(switches, QString::number(now.tset_C, 'f', 2), QString::number(now.iset_mA, 'f', 2));
}
