/*
 * Computes simulated time as a base plus the scaled wall time since the last scale change; jumps
 * only raise the base.
 */
#include "sim/sim_clock.h"

#include <cmath>
#include <stdexcept>

namespace sim {

SimClock::SimClock() : real_base_(Steady::now()) {}

double SimClock::now() const {
    const std::chrono::duration<double> real = Steady::now() - real_base_;
    return sim_base_ + scale_ * real.count();
}

void SimClock::set_scale(double s) {
    if (!std::isfinite(s) || s < 0) throw std::invalid_argument("time scale must be >= 0");
    // Must run before the other two assignments, because now() still needs the old base and scale.
    sim_base_ = now();
    real_base_ = Steady::now();
    scale_ = s;
}

void SimClock::advance(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument("time can only move forward");
    }
    sim_base_ += seconds;
}

}  // namespace sim
