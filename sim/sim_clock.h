#pragma once
// The simulated clock: wall time scaled by a factor, plus jumps that tests ask for.
#include <chrono>

namespace sim {

class SimClock {
public:
    SimClock();
    // Simulated seconds since construction.
    double now() const;
    // From now on simulated time runs s times as fast as wall time (0 freezes it).
    void set_scale(double s);
    double scale() const { return scale_; }
    // Moves simulated time forward at once.
    void advance(double seconds);

private:
    using Steady = std::chrono::steady_clock;
    Steady::time_point real_base_;
    double sim_base_ = 0.0;
    double scale_ = 1.0;
};

}  // namespace sim
