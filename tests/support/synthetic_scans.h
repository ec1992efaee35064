#pragma once
// Synthetic analyser scans for the single-mode tests: Airy peaks on a flat dark level, with an
// optional side mode and noise from a fixed seed.
#include <QVector>
#include <cmath>
#include <random>

namespace scans {

struct Peaks {
    int n = 1000;
    double spacing = 400;
    double first = 150;      // position of one peak, samples
    double height = 2.0;
    double dark = 0.02;
    double side_at = -1;     // position of one side-mode pattern; < 0 for none
    double side_height = 0;
    double noise = 0;        // Gaussian sigma
};

inline double airy(double x, double x0, double spacing) {
    const double s = std::sin(M_PI * (x - x0) / spacing);
    return 1.0 / (1.0 + 1000.0 * s * s);
}

inline QVector<double> make(const Peaks& p, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, p.noise > 0 ? p.noise : 1.0);
    QVector<double> s(p.n);
    for (int k = 0; k < p.n; ++k) {
        double v = p.dark + p.height * airy(k, p.first, p.spacing);
        if (p.side_at >= 0) v += p.side_height * airy(k, p.side_at, p.spacing);
        if (p.noise > 0) v += noise(rng);
        s[k] = v;
    }
    return s;
}

// A single side-mode peak (not periodic) at one position, on top of a scan.
inline QVector<double> with_bump(QVector<double> s, int at, double height, int half_width = 3) {
    for (int k = std::max(0, at - half_width); k <= std::min(s.size() - 1, at + half_width); ++k)
        s[k] += height * (1.0 - std::abs(k - at) / double(half_width + 1));
    return s;
}

// r[k] = sum_m a[(m + k) mod n] * b[m], the slow way.
inline QVector<double> direct_correlation(const QVector<double>& a, const QVector<double>& b) {
    const int n = a.size();
    QVector<double> r(n, 0.0);
    for (int k = 0; k < n; ++k)
        for (int m = 0; m < n; ++m) r[k] += a[(m + k) % n] * b[m];
    return r;
}

}  // namespace scans
