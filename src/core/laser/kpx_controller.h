#pragma once
// The laser control actions on the driver (TEC and current on/off, current and temperature set
// points, ramp, lock and unlock) with their lock guards and messages, free of widgets: the main
// window and the device server both act through this one class.
//
// Every action talks to the driver through the poller's device, one exchange at a time, and
// tests the poller's `locked` flag before it sends anything. What an owner shows of an action
// (button looks, the ramp label, the plots) reaches it through a KPXControlView.
#include <QString>
#include <exception>
#include <optional>

class JUVDevice;
class KPXWorker;

// The owner's side of the actions: called on the acting thread, after the driver took the
// command. The defaults do nothing.
class KPXControlView {
public:
    virtual ~KPXControlView() = default;
    virtual void show_tec(bool on) { (void)on; }
    virtual void show_current(bool on) { (void)on; }
    virtual void show_span(bool on) { (void)on; }
    // The ramp amplitude now in force, in mA (0 when the ramp was zeroed).
    virtual void show_ramp_amplitude(double mA) { (void)mA; }
    // Just before "SLAVE,LOCK" is sent: the time series start afresh.
    virtual void lock_requested() {}
};

// What a guarded action did: carried out, refused by a guard before anything was sent, or
// failed in a way the action itself only logs. Other failures are thrown.
struct ActionOutcome {
    enum Kind { Done, Refused, Failed };
    Kind kind = Done;
    QString message;  // the guard's or the failure's text; empty when done
    std::exception_ptr error;  // Failed: what the command threw, for the operator's message

    static ActionOutcome done() { return {}; }
    static ActionOutcome refused(const QString& why) { return {Refused, why, {}}; }
    static ActionOutcome failed(const QString& why, std::exception_ptr error = {}) {
        return {Failed, why, std::move(error)};
    }
    explicit operator bool() const { return kind == Done; }
};

class KPXController {
public:
    // Both must outlive the controller; it keeps no state of its own.
    explicit KPXController(const KPXWorker& worker, KPXControlView& view);

    // Asks "TEC,ONOFF" and sends the opposite; the new state.
    bool toggle_tec();
    // The same for the laser current ("CURRENT,ONOFF").
    bool toggle_current();
    // Span at 0.1 or more: span off; else the ramp amplitude `restore_mA` restored, then the
    // span on (each through its own guard). The first outcome that is not Done, else Done.
    ActionOutcome toggle_ramp(double restore_mA);
    // The toggles towards a wanted state: nothing is sent when the driver already reports it.
    bool switch_tec(bool on);
    bool switch_current(bool on);
    ActionOutcome switch_ramp(bool on, double restore_mA);
    // Span on ("CURRENT,MOD,N", "RAMP,SPAN,1.0") or off ("RAMP,SPAN,0.0"). Refused while
    // locked; a failing command is logged and comes back as Failed.
    ActionOutcome set_span(bool on);
    // Ramp amplitude restored to `restore_mA` ("CURRENT,BIAS,%d mA") or zeroed. Refused while
    // locked; a failing command is logged and comes back as Failed.
    ActionOutcome set_ramp(bool on, double restore_mA);
    // "ISET,%f mA". Refused while locked; a failing command comes back as Failed, unlogged.
    ActionOutcome set_current(double current_mA);
    // "TSET,%f", locked or not.
    void set_temperature(double temperature_C);
    // Refused while locked ("Lock already engaged"); throws "Laser is off!" when the driver
    // says so; restores a ramp amplitude of exactly 0 to `restore_mA`, then "SLAVE,LOCK".
    ActionOutcome set_lock(double restore_mA);
    // "SLAVE,UNLOCK", at any time.
    void set_unlock();

    // The start's ramp rule for an amplitude read from the driver: above 1 mA it becomes the
    // remembered amplitude; otherwise the default is remembered and restored (set_ramp). The
    // amplitude in force afterwards.
    double adopt_ramp_amplitude(double amplitude_mA, double& remembered_mA);

    // The driver, or "Not connected" once the owner has closed it.
    JUVDevice& driver() const;

    // The guards' texts.
    static const QString kLockEngaged;
    static const QString kLaserOff;
    static const QString kCurrentLocked;
    static const QString kSpanLocked;
    static const QString kRampLocked;
    static const QString kSpanFailed;
    static const QString kRampFailed;

private:
    void restore_ramp_amplitude(double amplitude_mA);
    // Asks `query` ("TEC,ONOFF"); unless it already reads `want` (when given), sends the
    // opposite of what it reads (`prefix` + "ON"/"OFF"). The state afterwards.
    bool toggle(const QString& query, const QString& prefix, std::optional<bool> want);
    ActionOutcome ramp_to(bool on, double restore_mA);

    const KPXWorker& worker_;
    KPXControlView& view_;
};
