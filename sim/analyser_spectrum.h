#pragma once
// What the simulated scanning spectrum analyser sees of the laser: the periodic transmission
// peaks of one clean mode while the amplifier is injection locked or its current lies inside
// the single-mode range, weaker main peaks plus side-mode peaks outside it, and only noise
// while the laser current is off.
#include <random>
#include <vector>

namespace sim {

struct AnalyserOptics {
    int points = 1000;          // samples per scan
    double spacing = 400;       // free spectral range, samples
    double offset = 150;        // position of the first peak at 100 mA, samples
    double drift = 2.0;         // peak movement with the current, samples per mA
    double finesse_f = 1000;    // f of the Airy peak amp / (1 + f sin^2)
    double amplitude = 2.0;     // peak height of the clean mode
    double baseline = 0.02;     // dark level
    double noise = 0.003;       // Gaussian noise sigma
    // Single-mode range around the driver's lock point, mA: [lock - below, lock + above].
    double below_ma = 1.2;
    double above_ma = 0.8;
    // The seed laser runs single-mode, so the locked amplifier does too; when false the lock
    // holds a multi-mode laser and only the current range decides.
    bool seed_single_mode = true;
};

// One scan for the laser's state.
std::vector<double> analyser_scan(const AnalyserOptics& optics, bool light, bool single_mode,
                                  double current_ma, std::mt19937& rng);

}  // namespace sim
