#include "core/factory/single_mode_test.h"

#include <fftw3.h>

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "core/laser/kpx_common.h"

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

Plans plans_for(int n) {
    // Made once per length and kept for the life of the process, never destroyed: a worker
    // thread may still run a plan while the process ends, after static destructors ran.
    static auto& plans = *new std::map<int, Plans>;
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

// FFT buffers of one thread for the last length it used: scans come one after the other with
// the same length, so nothing is allocated per scan.
struct Workspace {
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() { release(); }
    void reserve(int length) {
        if (length == n) return;
        release();
        n = length;
        real = fftw_alloc_real(static_cast<size_t>(n));
        fa = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
        fb = fftw_alloc_complex(static_cast<size_t>(n / 2 + 1));
    }
    void release() {
        fftw_free(real);
        fftw_free(fa);
        fftw_free(fb);
        real = nullptr;
        fa = fb = nullptr;
        n = 0;
    }
    int n = 0;
    double* real = nullptr;
    fftw_complex* fa = nullptr;
    fftw_complex* fb = nullptr;
};

// Leaves r[k] = sum_m a[(m + k) mod n] * b[m] in the workspace's real buffer, times n.
double* correlate(const double* a, const double* b, int n) {
    thread_local Workspace ws;
    const Plans plans = plans_for(n);
    ws.reserve(n);
    const int bins = n / 2 + 1;
    std::copy(a, a + n, ws.real);
    fftw_execute_dft_r2c(plans.forward, ws.real, ws.fa);
    std::copy(b, b + n, ws.real);
    fftw_execute_dft_r2c(plans.forward, ws.real, ws.fb);
    // FFT(a) * conj(FFT(b))
    for (int k = 0; k < bins; ++k) {
        const double re = ws.fa[k][0] * ws.fb[k][0] + ws.fa[k][1] * ws.fb[k][1];
        const double im = ws.fa[k][1] * ws.fb[k][0] - ws.fa[k][0] * ws.fb[k][1];
        ws.fa[k][0] = re;
        ws.fa[k][1] = im;
    }
    fftw_execute_dft_c2r(plans.backward, ws.fa, ws.real);
    return ws.real;
}

double min_of(const QVector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const QVector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

QVector<double> spectrum(const QVector<double>& x, double amp, double spacing, double x0,
                         double f) {
    QVector<double> out(x.size());
    for (int k = 0; k < x.size(); ++k) {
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
    fit.spacing = (count * sjp - sj * sp) / (count * sjj - sj * sj);
    fit.offset = (sp - fit.spacing * sj) / count;
    return fit;
}

QVector<double> circular_correlation(const QVector<double>& a, const QVector<double>& b) {
    const int n = a.size();
    if (n < 1 || b.size() != n)
        throw std::invalid_argument("circular_correlation needs two arrays of one length");
    const double* raw = correlate(a.constData(), b.constData(), n);
    QVector<double> r(n);
    for (int k = 0; k < n; ++k) r[k] = raw[k] / n;
    return r;
}

Verdict test_single_mode(const QVector<double>& scan, const QVector<double>& model,
                         const PeakFit& fit) {
    Verdict v;
    test_single_mode(scan, model, fit, v);
    return v;
}

void test_single_mode(const QVector<double>& s, const QVector<double>& model, const PeakFit& fit,
                      Verdict& v) {
    const int n = s.size();
    if (n != model.size()) {
        throw std::invalid_argument(
            QStringLiteral("Scan has %1 samples, the model %2").arg(n).arg(model.size()).toStdString());
    }
    v.judged = false;
    v.single_mode = false;
    v.shift = 0;
    v.max_residual = 0;
    if (n == 0) {
        v.fitted_data.clear();
        v.residuals.clear();
        return;
    }
    const double lowest = min_of(s);
    // The scan above its minimum; becomes the residuals further down.
    QVector<double>& y = v.residuals;
    y.resize(n);
    double peak = 0;
    for (int k = 0; k < n; ++k) {
        y[k] = s[k] - lowest;
        peak = std::max(peak, y[k]);
    }
    if (peak < EE_MINPEAK) {
        v.fitted_data.clear();
        v.residuals.clear();
        return;
    }
    v.judged = true;

    // Alignment: the model's shift with the largest correlation (first on ties).
    const double* r = correlate(model.constData(), y.constData(), n);
    int best = 0;
    for (int k = 0; k < n; ++k) {
        if (std::abs(r[k]) > std::abs(r[best])) best = k;
    }
    v.shift = best > n / 2.0 ? best - n : best;

    const double w = fit.spacing;
    const double x0 = fit.offset - v.shift;
    // The model's phase grows by pi / w per sample: rotate sine and cosine instead of calling
    // sin() for every sample, starting afresh every kReseed samples so no error builds up.
    v.fitted_data.resize(n);
    double* fitted = v.fitted_data.data();
    constexpr int kReseed = 256;
    const double step = M_PI / w;
    const double cs = std::cos(step), ss = std::sin(step);
    double sn = 0, cn = 1;
    for (int k = 0; k < n; ++k) {
        if (k % kReseed == 0) {
            sn = std::sin(step * (k - x0));
            cn = std::cos(step * (k - x0));
        }
        fitted[k] = peak / (1 + kFinesseFactor * sn * sn) + lowest;
        const double next = sn * cs + cn * ss;
        cn = cn * cs - sn * ss;
        sn = next;
    }

    // Baseline off, then residuals, in place.
    double* q = y.data();
    double top = 0;
    for (int k = 0; k < n; ++k) {
        const double e = std::max(q[k] - EE_BASELINE, 0.0);
        top = std::max(top, e);
        q[k] = kResidualGain * e;
    }

    // Blank a window around every expected peak, the first one at or after sample 0.
    double x1 = std::fmod(x0, w);
    if (x1 < 0) x1 += w;
    if (x1 >= w) x1 = 0;
    for (double c = x1; c < n + w; c += w) {
        const long from = std::max(static_cast<long>(std::trunc(c - EE_BLANK)), 0L);
        const long to = std::min(static_cast<long>(std::trunc(c + EE_BLANK)), static_cast<long>(n));
        for (long k = from; k < to; ++k) q[k] = 0;
    }
    // Judged before the cap: the cap is for the plot only, and a capped residual would pass
    // every scan whose peak is above kResidualCap / EE_THRESH.
    v.single_mode = true;
    for (int k = kEdgeSamples; k <= n - 1 - kEdgeSamples; ++k) {
        v.max_residual = std::max(v.max_residual, q[k]);
        if (!(q[k] < EE_THRESH * top)) v.single_mode = false;
    }
    for (int k = 0; k < n; ++k) q[k] = std::min(q[k], kResidualCap);
}

std::optional<QVector<double>> parse_scan_text(const QString& text, QString* reason) {
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    const QStringList fields = text.split(separators, Qt::SkipEmptyParts);
    if (fields.isEmpty()) {
        *reason = QStringLiteral("no numbers");
        return std::nullopt;
    }
    QVector<double> scan;
    scan.reserve(fields.size());
    for (int i = 0; i < fields.size(); ++i) {
        bool ok = false;
        const double v = fields[i].toDouble(&ok);
        if (!ok || !std::isfinite(v)) {
            *reason = QStringLiteral("value %1 is not a number: \"%2\"").arg(i + 1).arg(fields[i].left(40));
            return std::nullopt;
        }
        if (std::abs(v) >= kScpiOverflow) {
            *reason = QStringLiteral("value %1 is the overflow mark: \"%2\"")
                          .arg(i + 1)
                          .arg(fields[i].left(40));
            return std::nullopt;
        }
        scan.append(v);
    }
    return scan;
}

}  // namespace smtest
