#pragma once
// What the device server knows of its driver at one moment, taken from the poller's reports,
// its scans, the event log and the link's state; and the device state derived from it.
#include <QString>
#include <QStringList>
#include <QVector>

#include "core/laser/kpx_worker.h"

// The device states the server shows (a subset of the control system's states).
// Init: the server has started and neither a report nor a failure has come yet.
enum class DriverState { Init, Fault, Off, On, Moving, Running };

struct DriverSnapshot {
    // Whether the driver answered the poller's last cycle; since when it has not, and why.
    bool answering = false;
    double silent_since = 0;  // seconds since the epoch
    QString last_error;       // empty until the link has failed once

    bool have_report = false;  // a report has arrived since the server started
    int lock_code = 0;
    bool locked = false;              // any bit of the lock mask set
    bool stable = false;              // locked and stable
    double actual_temperature = 0;    // °C
    double temperature_setpoint = 0;  // °C
    double current = 0;               // mA, the set current
    double ramp_amplitude = 0;        // mA
    double threshold = 0;             // lock setpoint
    double photodiode = 0;            // V
    bool tec_on = false;
    bool current_on = false;
    bool ramp_on = false;      // ramp span at 0.1 or more
    Scan scan;                 // the last photodiode scan
    QString info;              // the reply to "INFO"
    QString firmware_version;  // the "UC" firmware version
    QStringList events;        // newest last, at most kMaxEvents

    static constexpr int kMaxEvents = 100;

    // Takes a report's readings; throws ValueError when one is malformed.
    void take_report(const Report& report);
};

DriverState state_of(const DriverSnapshot& s);
// One readable line that says what the state means.
QString status_of(const DriverSnapshot& s);
