#pragma once
// Whether the driver restarted while the window could not reach it: its switches or set points
// are no longer those it reported before the loss. With the text that tells the operator.
#include <QString>
#include <optional>

#include "core/laser/kpx_worker.h"

struct DriverSnapshot {
    bool tec_on = false;
    bool current_on = false;
    double tset_C = 0;
    double iset_mA = 0;

    // From a status report ("TEC_ONOFF", "ONOFF", "TSET", "ISET").
    static DriverSnapshot from_report(const Report& report);
};

// The driver's state has changed in a way only a restart explains (set points to 0.01).
bool looks_restarted(const DriverSnapshot& before, const DriverSnapshot& now);

// "The driver restarted: TEC and current are off, set points back to 25.00 °C / 120.00 mA"
QString restart_text(const DriverSnapshot& now);
