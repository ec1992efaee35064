#pragma once
// The physics of the simulated laser driver, coarse but plausible: a TEC that settles the diode
// temperature, a ramped laser current, a photodiode signal with the injection dip, and a lock
// that the firmware performs. Not thread-safe: SimDriver serialises all calls.
//
// Every call that takes `now` expects advance(now) to have been called first, so that timed
// transitions (the end of the locking phase) are logged at the time they happened.
#include <optional>
#include <string>
#include <random>
#include <vector>

#include "sim/event_log.h"

namespace sim {

struct DriverSettings {
    double tset_c = 25.0;    // temperature set point
    double iset_ma = 120.0;  // laser current set point
    double bias_ma = 30.0;   // ramp amplitude
    double span = 1.0;       // ramp span: 0 holds the current, 1 ramps over the full amplitude
    std::string mod = "N";   // modulation mode
    double thresh = 0.80;    // lock set point: the fraction of the dip depth the lock holds
    double kp = 1.00;
    double ki = 0.10;
    double step = 0.05;
    bool invert = false;     // photodiode signal inverted
    // Lock edge position and lock band, fractions of the scan. Until they are set by command
    // they follow the dip (DriverModel::edge_positions).
    bool edges_set = false;
    double edge_pos = 0.58;
    double edge_low = 0.55;
    double edge_high = 0.60;
};

// The current range around the lock point in which the amplifier stays injection locked (and so
// single-mode) once the lock has let go of it, mA: [lock - below, lock + above].
struct LockingRange {
    double below_ma = 1.2;
    double above_ma = 0.8;
};

// Captured when a lock starts: off-dip level, lock level and the current at the start.
struct LockStart {
    double pd1_v;
    double pdl_v;
    double kpx_ma;
};

class DriverModel {
public:
    static constexpr double kAmbientC = 22.0;
    static constexpr double kLockingTimeS = 0.5;  // lock code 2 lasts this long, then 0xA
    static constexpr double kMaxVolts = 5.0;

    explicit DriverModel(double now, unsigned seed = 7802);

    DriverSettings settings;
    EventLog& log() { return log_; }
    const EventLog& log() const { return log_; }

    // Integrates the temperature and runs timed transitions up to `now`.
    void advance(double now);

    bool tec_on() const { return tec_on_; }
    void set_tec(bool on, double now);
    bool current_on() const { return current_on_; }
    // Switching the current off while locked loses the lock.
    void set_current(bool on, double now);

    double temperature_c() const { return temperature_c_; }
    double board_temperature_c();

    int lock_code() const;
    bool lock_engaged() const { return phase_ != Phase::Unlocked; }
    int relock_count() const { return relock_count_; }
    const std::optional<LockStart>& lock_start() const { return lock_start_; }

    // Starts a lock (code 2, then 0xA after kLockingTimeS). Needs the current on: false when
    // it is off, and nothing changes. A lock already engaged stays as it is.
    bool start_lock(double now);
    // Releases the lock. With hold, the current set point takes the current the lock held and
    // the ramp stays stopped (span 0) until switched on again.
    void unlock(double now, bool hold);
    // The lock is lost; with relock the firmware starts locking again at once.
    void drop_lock(double now, bool relock);
    // Pins the lock code (no progression) until the next lock command; -1 releases the pin.
    void force_lock_code(int code, double now);

    // The current the driver applies now (mA) and the photodiode voltage, with a little noise.
    double laser_current_ma(double now);
    // The laser current set point in force (mA): the operator's while unlocked, the one the
    // lock drives while it is engaged; whether or not the current is switched on.
    double current_setpoint_ma(double now);
    double photodiode_v(double now);
    // Lock edge position, lower and upper bound of the lock band as fractions of the scan:
    // the lock point on the dip's lower flank, the band over that flank up to the dip's
    // centre. Fixed values once set by command; the fixed values too when the ramp is still.
    struct EdgePositions {
        double pos, low, high;
    };
    EdgePositions edge_positions() const;
    // One ramp of the photodiode signal, `points` samples in volts.
    std::vector<float> scan(int points);

    // Where the lock holds the current (mA): the dip's lower flank at the set-point fraction.
    double lock_point_ma() const { return lock_current_ma(); }
    LockingRange locking_range;

    // A reset: outputs off, lock released; the set points are kept.
    void power_cycle(double now);

private:
    enum class Phase { Unlocked, Locking, Locked };

    double baseline_v(double current_ma) const;
    double clean_photodiode_v(double current_ma) const;
    // The signal with the ramp stopped: the lock level, falling gently with the current, and
    // lower still once the current leaves the locking range.
    double held_photodiode_v(double current_ma) const;
    double resonance_ma() const;
    double lock_current_ma() const;
    double lock_level_v() const;
    double signed_v(double volts) const;
    double noise(double sigma);
    void begin_locking(double now);

    EventLog log_;
    std::mt19937 rng_;
    double t_;
    double temperature_c_ = kAmbientC;
    bool tec_on_ = false;
    bool current_on_ = false;
    Phase phase_ = Phase::Unlocked;
    double lock_t0_ = 0.0;
    std::optional<int> forced_code_;
    std::optional<LockStart> lock_start_;
    int relock_count_ = 0;
};

}  // namespace sim
