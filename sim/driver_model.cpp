/*
 * Computes the driver's state and signals from the time the caller passes in. advance() brings
 * temperature and lock phase up to date, and the commands then change the state and log it. The
 * temperature sets the resonance, the resonance sets the lock current and level, and readings and
 * scans are evaluated against these. Voltages are worked out as values of zero or below, and
 * signed_v() flips them last when the signal is inverted. All noise draws on one seeded generator,
 * so the order of calls affects the values.
 */
#include "sim/driver_model.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr double kTecTauS = 4.0;        // settling time constant with the TEC on
constexpr double kAmbientTauS = 30.0;   // drift to ambient with the TEC off
constexpr double kResonanceMa = 118.0;  // injection resonance at 25 °C
constexpr double kResonanceMaPerC = 1.5;
constexpr double kDipWidthMa = 2.0;  // Gaussian sigma of the dip
constexpr double kDipDepthV = 2.0;
constexpr double kThresholdMa = 20.0;  // lasing threshold of the slave diode
constexpr double kSlopeVPerMa = 0.012;
constexpr double kNoiseV = 0.005;
// With the ramp stopped: slope of the injection-locked signal, and the share of the lock level
// lost outside the locking range.
constexpr double kHeldSlopeVPerMa = 0.01;
constexpr double kUnlockedLoss = 0.3;
}  // namespace

DriverModel::DriverModel(double now, unsigned seed) : rng_(seed), t_(now) {
    log_.push(now, 1, "Power up");
}

void DriverModel::advance(double now) {
    const double dt = now - t_;
    // A time that is equal or earlier changes nothing, so the model's clock never runs backwards.
    if (dt <= 0) return;
    const double target = tec_on_ ? settings.tset_c : kAmbientC;
    const double tau = tec_on_ ? kTecTauS : kAmbientTauS;
    // This is the exact exponential step, so one long step and many short ones agree while the
    // target stays the same. From 22 °C towards 25 °C, 4 s with the TEC on gives about 23.9 °C.
    temperature_c_ = target + (temperature_c_ - target) * std::exp(-dt / tau);
    // A pinned code blocks this transition. The entry carries the time the phase ended, not the
    // time of the call: a lock begun at 10.0 and advanced at 12.0 is pushed with 10.5.
    if (phase_ == Phase::Locking && !forced_code_ && now >= lock_t0_ + kLockingTimeS) {
        phase_ = Phase::Locked;
        log_.push(lock_t0_ + kLockingTimeS, 1, "Locked");
    }
    t_ = now;
}

void DriverModel::set_tec(bool on, double now) {
    if (on == tec_on_) return;
    tec_on_ = on;
    log_.push(now, 0, on ? "TEC on" : "TEC off");
}

void DriverModel::set_current(bool on, double now) {
    if (on == current_on_) return;
    current_on_ = on;
    log_.push(now, 0, on ? "Current on" : "Current off");
    // This covers a lock still in its Locking phase too, since lock_engaged() is true for both
    // phases.
    if (!on && lock_engaged()) {
        phase_ = Phase::Unlocked;
        forced_code_.reset();
        log_.push(now, 3, "Lock lost: current off");
    }
}

double DriverModel::board_temperature_c() {
    return 31.5 + (tec_on_ ? 0.8 : 0.0) + noise(0.02);
}

int DriverModel::lock_code() const {
    if (forced_code_) return *forced_code_;
    switch (phase_) {
        case Phase::Unlocked:
            return 0x0;
        case Phase::Locking:
            return 0x2;
        case Phase::Locked:
            return 0xA;
    }
    return 0;
}

bool DriverModel::start_lock(double now) {
    if (!current_on_) return false;
    // The pin is cleared together with its phase. Otherwise a pinned 0xA would count as engaged
    // below and no real lock would start.
    if (forced_code_) {
        forced_code_.reset();
        phase_ = Phase::Unlocked;
    }
    if (lock_engaged()) return true;
    log_.push(now, 1, "Lock started");
    begin_locking(now);
    return true;
}

void DriverModel::begin_locking(double now) {
    phase_ = Phase::Locking;
    lock_t0_ = now;
    lock_start_ = LockStart{signed_v(baseline_v(settings.iset_ma)), signed_v(lock_level_v()),
                            settings.iset_ma};
}

void DriverModel::unlock(double now, bool hold) {
    const bool was_engaged = lock_engaged();
    if (hold && was_engaged) {
        // The current stays where the lock held it: the set point takes it, the ramp stays off.
        settings.iset_ma = laser_current_ma(now);
        settings.span = 0.0;
    }
    forced_code_.reset();
    phase_ = Phase::Unlocked;
    if (was_engaged) log_.push(now, 0, hold ? "Unlocked, current held" : "Unlocked");
}

void DriverModel::drop_lock(double now, bool relock) {
    if (!lock_engaged()) return;
    forced_code_.reset();
    if (relock && current_on_) {
        // Only relocks begun here are counted, and power_cycle() leaves the count alone.
        ++relock_count_;
        log_.push(now, 3, "Lock lost, starting relock");
        begin_locking(now);
    } else {
        phase_ = Phase::Unlocked;
        log_.push(now, 3, "Lock lost");
    }
}

void DriverModel::force_lock_code(int code, double now) {
    // Releasing the pin leaves phase_ as it is, so a pinned 0x2 carries on as Locking and can
    // reach Locked in a later advance().
    if (code < 0) {
        forced_code_.reset();
        return;
    }
    forced_code_ = code;
    // The phase follows from the bits of the code: 0x1 gives Unlocked, 0x2 gives Locking and 0xA
    // gives Locked. lock_code() still reports the pinned number itself.
    if ((code & 0x0E) == 0) {
        phase_ = Phase::Unlocked;
        return;
    }
    phase_ = (code & 0x08) ? Phase::Locked : Phase::Locking;
    lock_t0_ = now;
    if (!lock_start_) {
        lock_start_ = LockStart{signed_v(baseline_v(settings.iset_ma)), signed_v(lock_level_v()),
                                settings.iset_ma};
    }
}

double DriverModel::laser_current_ma(double now) {
    if (!current_on_) return 0.0;
    return current_setpoint_ma(now);
}

double DriverModel::current_setpoint_ma(double now) {
    switch (phase_) {
        case Phase::Unlocked:
            return settings.iset_ma;
        case Phase::Locking: {
            // The current moves linearly from the set point to the lock point. At 25 °C with the
            // default settings that is 120 mA to about 116.66 mA, so 0.25 s into the phase it is
            // about 118.33 mA.
            const double f = std::clamp((now - lock_t0_) / kLockingTimeS, 0.0, 1.0);
            return settings.iset_ma + f * (lock_current_ma() - settings.iset_ma);
        }
        case Phase::Locked:
            return lock_current_ma() + noise(0.002);
    }
    return settings.iset_ma;
}

double DriverModel::photodiode_v(double now) {
    // Once locked, the reading is the lock level whatever the current, with less noise than the
    // free signal.
    if (phase_ == Phase::Locked && current_on_) return signed_v(lock_level_v()) + noise(0.003);
    return clean_photodiode_v(laser_current_ma(now)) + noise(kNoiseV);
}

DriverModel::EdgePositions DriverModel::edge_positions() const {
    const double sweep_ma = settings.span * settings.bias_ma;
    // The test for a sweep of zero also guards the division in fraction().
    if (settings.edges_set || sweep_ma <= 0.0)
        return {settings.edge_pos, settings.edge_low, settings.edge_high};
    // The scan's sample at fraction x carries the current iset + sweep * (x - 0.5).
    const auto fraction = [&](double current_ma) {
        return std::clamp(0.5 + (current_ma - settings.iset_ma) / sweep_ma, 0.0, 1.0);
    };
    const double resonance = resonance_ma();
    // With the default settings at 25 °C the sweep is 30 mA centred on 120 mA, which gives a
    // position of about 0.39 and a band from 0.30 to about 0.43.
    return {fraction(lock_current_ma()), fraction(resonance - 2.0 * kDipWidthMa),
            fraction(resonance)};
}

std::vector<float> DriverModel::scan(int points) {
    std::vector<float> samples(static_cast<size_t>(std::max(points, 0)));
    // A lock code can be pinned while the current is off. The scan then takes one of the other
    // branches, which yield 0 V before noise.
    const bool held = phase_ == Phase::Locked && current_on_;
    for (size_t i = 0; i < samples.size(); ++i) {
        double v;
        if (held) {
            v = signed_v(lock_level_v());  // the ramp stops while the lock holds
        } else if (settings.span == 0.0) {
            v = held_photodiode_v(settings.iset_ma);
        } else {
            // The fraction stops short of 1: four points lie at 0, 0.25, 0.5 and 0.75, so the
            // upper end of the ramp is not sampled.
            const double x = static_cast<double>(i) / static_cast<double>(samples.size());
            const double current = settings.iset_ma + settings.span * settings.bias_ma * (x - 0.5);
            v = clean_photodiode_v(current);
        }
        samples[i] = static_cast<float>(v + noise(kNoiseV));
    }
    return samples;
}

// Temperature, relock count and earlier log entries carry over. With the TEC off, the temperature
// drifts to ambient from where it stood.
void DriverModel::power_cycle(double now) {
    log_.push(now, 1, "Reset");
    tec_on_ = false;
    current_on_ = false;
    phase_ = Phase::Unlocked;
    forced_code_.reset();
    lock_start_.reset();
    log_.push(now, 1, "Power up");
}

double DriverModel::baseline_v(double current_ma) const {
    // Below the threshold only the 0.05 V offset remains. At 118 mA the result is -(0.05 + 0.012 *
    // 98) = -1.226 V.
    return -(0.05 + kSlopeVPerMa * std::max(0.0, current_ma - kThresholdMa));
}

double DriverModel::clean_photodiode_v(double current_ma) const {
    if (!current_on_) return 0.0;
    const double d = (current_ma - resonance_ma()) / kDipWidthMa;
    const double v = baseline_v(current_ma) - kDipDepthV * std::exp(-0.5 * d * d);
    return signed_v(std::clamp(v, -kMaxVolts, 0.0));
}

double DriverModel::held_photodiode_v(double current_ma) const {
    if (!current_on_) return 0.0;
    const double lock = lock_current_ma();
    const double level = lock_level_v();
    double v = level - kHeldSlopeVPerMa * (current_ma - lock);
    const bool locked_in = current_ma >= lock - locking_range.below_ma &&
                           current_ma <= lock + locking_range.above_ma;
    // With the default settings at 25 °C the level is -2.826 V. A current 1 mA above the lock
    // point is outside the range, so -2.836 V drops by another 0.848 V to about -3.68 V.
    if (!locked_in) v -= kUnlockedLoss * std::abs(level);
    return signed_v(std::clamp(v, -kMaxVolts, 0.0));
}

double DriverModel::resonance_ma() const {
    return kResonanceMa + kResonanceMaPerC * (temperature_c_ - 25.0);
}

double DriverModel::lock_current_ma() const {
    // The dip's lower flank, where the dip has reached the set-point fraction of its depth.
    const double f = std::clamp(settings.thresh, 0.01, 0.99);
    return resonance_ma() - kDipWidthMa * std::sqrt(2.0 * std::log(1.0 / f));
}

double DriverModel::lock_level_v() const {
    // At 25 °C and a set point of 0.80 this is -1.226 - 1.6 = -2.826 V.
    const double v = baseline_v(resonance_ma()) - settings.thresh * kDipDepthV;
    return std::clamp(v, -kMaxVolts, 0.0);
}

double DriverModel::signed_v(double volts) const {
    return settings.invert ? -volts : volts;
}

double DriverModel::noise(double sigma) {
    std::normal_distribution<double> dist(0.0, sigma);
    return dist(rng_);
}

}  // namespace sim
