/*
 * Judges from an analyser scan whether a laser runs in a single mode. fit_peaks finds two or three
 * peaks and their spacing and offset; peak_model turns these into a unit-height comb;
 * test_single_mode aligns that comb with a scan by circular_correlation, blanks the expected peaks
 * and checks what is left. A fit can serve later scans of the same length, since only the shift is
 * found anew. The FFT plans are shared state, guarded by one mutex.
 */
#include "app/single_mode_test.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "app/kpx_common.h"

namespace smtest {

namespace {

// Residuals are scaled by this and capped at kResidualCap.
constexpr double kResidualGain = 10;
constexpr double kResidualCap = 5;

// The two plans of one length, made on aligned buffers; executed with the new-array calls,
// which are thread-safe, on buffers from fftw_malloc (same alignment).
struct Plans {
    fftw_plan forward = nullptr;
    fftw_plan backward = nullptr;
};

std::mutex& planner_mutex() {
    static std::mutex m;  // guards the plan map and every call into FFTW's planner
    return m;
}

// Planning is not thread-safe in FFTW, so the lock covers lookup and planning together. Plans stay
// in the map for the life of the process, so returned handles remain valid. The scratch buffers
// can go at once because execution passes its own.
Plans plans_for(int n) {
    static std::map<int, Plans> plans;
    std::lock_guard<std::mutex> lock(planner_mutex());
    const auto it = plans.find(n);
    if (it != plans.end()) return it->second;
    const int bins = n / 2 + 1;
    double* real = fftw_alloc_real(static_cast<size_t>(n));
    fftw_complex* spectrum = fftw_alloc_complex(static_cast<size_t>(bins));
    Plans p;
    p.forward = fftw_plan_dft_r2c_1d(n, real, spectrum, FFTW_ESTIMATE);
    p.backward = fftw_plan_dft_c2r_1d(n, spectrum, real, FFTW_ESTIMATE);
    fftw_free(real);
    fftw_free(spectrum);
    plans.emplace(n, p);
    return p;
}

struct RealBuffer {
    explicit RealBuffer(int n) : data(fftw_alloc_real(static_cast<size_t>(n))) {}
    ~RealBuffer() { fftw_free(data); }
    double* data;
};

struct ComplexBuffer {
    explicit ComplexBuffer(int n) : data(fftw_alloc_complex(static_cast<size_t>(n))) {}
    ~ComplexBuffer() { fftw_free(data); }
    fftw_complex* data;
};

// Both need a non-empty vector, as they dereference the iterator found; the callers check the size
// first.
double min_of(const QVector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const QVector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

QVector<double> spectrum(const QVector<double>& x, double amp, double spacing, double x0,
                         double f) {
    QVector<double> out(x.size());
    for (int k = 0; k < x.size(); ++k) {
        // s is 0 at x0 and at whole spacings from it, where the value is amp; half-way between it
        // falls to amp / (1 + f), a quarter of amp for f = 3.
        const double s = std::sin(M_PI * (x[k] - x0) / spacing);
        out[k] = amp / (1 + f * s * s);
    }
    return out;
}

QVector<double> peak_model(int n, const PeakFit& fit) {
    QVector<double> x(std::max(n, 0));
    for (int k = 0; k < x.size(); ++k) x[k] = k;
    return spectrum(x, 1, fit.spacing, fit.offset);
}

PeakFit fit_peaks(const QVector<double>& s) {
    const int m = s.size() - 2 * kEdgeSamples;
    if (m < 2) throw FitError(QStringLiteral("Scan too short: %1 samples").arg(s.size()));
    const double lowest = min_of(s);
    QVector<double> y(m);
    // Indices from here on count from the trimmed start, so fit.offset is not a position in the
    // full scan. The alignment in test_single_mode takes up the difference.
    for (int k = 0; k < m; ++k) y[k] = s[k + kEdgeSamples] - lowest;
    if (!(max_of(y) > EE_MINPEAK)) throw FitError(QStringLiteral("Peak height too small"));

    // Slope signal: the sum of the next five samples less the sum of the five before.
    const auto at = [&](int k) { return k >= 0 && k < m ? y[k] : 0.0; };
    QVector<double> d(m);
    for (int k = 0; k < m; ++k) {
        double sum = 0;
        for (int j = 0; j < 5; ++j) sum += at(k + j) - at(k - 1 - j);
        d[k] = sum;
    }

    QVector<double> peaks;
    for (int i = 1; i < m; ++i) {
        // A peak is where the slope turns from positive to negative on a sample above kPeakFloor,
        // which keeps ripples near the floor out.
        if (d[i - 1] > 0 && d[i] < 0 && y[i] > kPeakFloor) {
            if (peaks.size() == 3) throw FitError(QStringLiteral("Too many peaks detected"));
            peaks.append(i + d[i - 1] / (d[i] - d[i - 1]));
        }
    }
    if (peaks.size() < 2) throw FitError(QStringLiteral("Not enough peaks detected"));

    // Least-squares line through (j, p_j).
    const int count = peaks.size();
    double sj = 0, sp = 0, sjj = 0, sjp = 0;
    for (int j = 0; j < count; ++j) {
        sj += j;
        sp += peaks[j];
        sjj += double(j) * j;
        sjp += j * peaks[j];
    }
    PeakFit fit;
    // Peaks at 20, 70 and 120 give sums 3, 210, 5 and 310, so spacing = (930 - 630) / (15 - 9) =
    // 50 and offset = (210 - 150) / 3 = 20. With a single peak the divisor would be zero.
    fit.spacing = (count * sjp - sj * sp) / (count * sjj - sj * sj);
    fit.offset = (sp - fit.spacing * sj) / count;
    return fit;
}

QVector<double> circular_correlation(const QVector<double>& a, const QVector<double>& b) {
    const int n = a.size();
    if (n < 1 || b.size() != n)
        throw std::invalid_argument("circular_correlation needs two arrays of one length");
    const Plans plans = plans_for(n);
    const int bins = n / 2 + 1;
    RealBuffer real(n);
    ComplexBuffer fa(bins), fb(bins);
    std::copy(a.begin(), a.end(), real.data);
    fftw_execute_dft_r2c(plans.forward, real.data, fa.data);
    std::copy(b.begin(), b.end(), real.data);
    fftw_execute_dft_r2c(plans.forward, real.data, fb.data);
    // FFT(a) * conj(FFT(b))
    for (int k = 0; k < bins; ++k) {
        const double re = fa.data[k][0] * fb.data[k][0] + fa.data[k][1] * fb.data[k][1];
        const double im = fa.data[k][1] * fb.data[k][0] - fa.data[k][0] * fb.data[k][1];
        fa.data[k][0] = re;
        fa.data[k][1] = im;
    }
    // The inverse transform overwrites fa and is unnormalised, hence the division by n below.
    fftw_execute_dft_c2r(plans.backward, fa.data, real.data);
    QVector<double> r(n);
    for (int k = 0; k < n; ++k) r[k] = real.data[k] / n;
    return r;
}

Verdict test_single_mode(const QVector<double>& s, const QVector<double>& model,
                         const PeakFit& fit) {
    const int n = s.size();
    if (n != model.size()) {
        throw std::invalid_argument(
            QStringLiteral("Scan has %1 samples, the model %2").arg(n).arg(model.size()).toStdString());
    }
    Verdict v;
    if (n == 0) return v;
    const double lowest = min_of(s);
    QVector<double> y(n);
    for (int k = 0; k < n; ++k) y[k] = s[k] - lowest;
    const double peak = max_of(y);
    if (peak < EE_MINPEAK) return v;
    v.judged = true;

    // Alignment: the model's shift with the largest correlation (first on ties).
    QVector<double> r = circular_correlation(model, y);
    int best = 0;
    for (int k = 0; k < n; ++k) {
        if (std::abs(r[k]) > std::abs(r[best])) best = k;
    }
    // Indices past the middle stand for negative shifts: with n = 100, best = 90 means -10, and x0
    // then lies 10 above fit.offset.
    v.shift = best > n / 2.0 ? best - n : best;

    const double w = fit.spacing;
    const double x0 = fit.offset - v.shift;
    QVector<double> x(n);
    for (int k = 0; k < n; ++k) x[k] = k;
    v.fitted_data = spectrum(x, peak, w, x0);
    for (double& f : v.fitted_data) f += lowest;

    for (double& e : y) e = std::max(e - EE_BASELINE, 0.0);
    QVector<double> q(n);
    for (int k = 0; k < n; ++k) q[k] = kResidualGain * y[k];

    // Blank a window around every expected peak, the first one at or after sample 0.
    double x1 = std::fmod(x0, w);
    // fmod keeps the sign of x0: -30 with w = 50 gives -30, then 20. Adding w to a tiny negative
    // remainder can round to w itself, which the next check folds to 0.
    if (x1 < 0) x1 += w;
    if (x1 >= w) x1 = 0;
    // Runs up to one spacing past the end, because the window of a peak just outside can still
    // reach the last samples. w must be positive or the loop would not end.
    for (double c = x1; c < n + w; c += w) {
        const long from = std::max(static_cast<long>(std::trunc(c - EE_BLANK)), 0L);
        const long to = std::min(static_cast<long>(std::trunc(c + EE_BLANK)), static_cast<long>(n));
        for (long k = from; k < to; ++k) q[static_cast<int>(k)] = 0;
    }
    for (double& e : q) e = std::min(e, kResidualCap);
    v.residuals = q;

    const double top = max_of(y);
    v.single_mode = true;
    for (int k = kEdgeSamples; k <= n - 1 - kEdgeSamples; ++k) {
        v.max_residual = std::max(v.max_residual, q[k]);
        // q carries the gain of 10 and top does not, so below the cap the limit on y is EE_THRESH
        // * top / 10. The negated test makes a NaN fail.
        if (!(q[k] < EE_THRESH * top)) v.single_mode = false;
    }
    return v;
}

}  // namespace smtest
