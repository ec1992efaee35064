/*
 * Builds one synthetic scan sample by sample: a baseline, peaks repeating at the set spacing when
 * there is light, and Gaussian noise drawn from the caller's generator, whose state advances with
 * each scan.
 */
#include "sim/analyser_spectrum.h"

#include <cmath>

namespace sim {

namespace {

// Main-mode share of the power and where the side mode sits, as a fraction of the spacing.
constexpr double kMultiModeMain = 0.6;
constexpr double kSideModeShare = 0.4;
constexpr double kSideModeAt = 0.37;

double airy(double x, double x0, double spacing, double f) {
    const double s = std::sin(M_PI * (x - x0) / spacing);
    return 1.0 / (1.0 + f * s * s);
}

}  // namespace

std::vector<double> analyser_scan(const AnalyserOptics& o, bool light, bool single_mode,
                                  double current_ma, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, o.noise);
    std::vector<double> scan(static_cast<size_t>(std::max(o.points, 0)));
    // With the default optics, 110 mA gives 150 + 2 * 10 = 170, so peaks sit at samples 170, 570
    // and 970.
    const double x0 = o.offset + o.drift * (current_ma - 100.0);
    for (size_t k = 0; k < scan.size(); ++k) {
        const double x = static_cast<double>(k);
        double v = o.baseline;
        if (light) {
            if (single_mode) {
                v += o.amplitude * airy(x, x0, o.spacing, o.finesse_f);
            } else {
                v += o.amplitude * kMultiModeMain * airy(x, x0, o.spacing, o.finesse_f);
                // At a spacing of 400 the side peak lies 0.37 * 400 = 148 samples after the main
                // one.
                v += o.amplitude * kSideModeShare *
                     airy(x, x0 + kSideModeAt * o.spacing, o.spacing, o.finesse_f);
            }
        }
        scan[k] = v + noise(rng);
    }
    return scan;
}

}  // namespace sim
