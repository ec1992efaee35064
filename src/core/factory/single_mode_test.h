#pragma once
// The analyser maths: learning the periodic peak pattern of one laser mode from a scan, and
// judging whether a scan shows that single mode and nothing else. Shared by the factory worker
// and the offline tester; free of Qt widgets and of any state.
#include <QString>
#include <QVector>
#include <optional>
#include <stdexcept>

namespace smtest {

// A fit that cannot be made: "Peak height too small", "Not enough peaks detected",
// "Too many peaks detected", or another reason.
class FitError : public std::runtime_error {
public:
    explicit FitError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// Finesse factor of the peak model.
inline constexpr double kFinesseFactor = 1000;
// Samples cut from each end of a scan before peaks are looked for, and not judged afterwards.
inline constexpr int kEdgeSamples = 10;
// Lowest sample, above the scan's minimum, that may count as a peak.
inline constexpr double kPeakFloor = 0.1;

// The line through the peak positions: spacing (slope, samples) and offset (intercept).
struct PeakFit {
    double spacing = 0;
    double offset = 0;
};

// amp / (1 + f sin^2(pi (x - x0) / spacing)), element-wise.
QVector<double> spectrum(const QVector<double>& x, double amp, double spacing, double x0,
                         double f = kFinesseFactor);
// The unit-amplitude model over samples 0..n-1.
QVector<double> peak_model(int n, const PeakFit& fit);

// Learns the peak line from a scan; throws FitError.
PeakFit fit_peaks(const QVector<double>& scan);

// r[k] = sum_m a[(m + k) mod n] * b[m], by FFT. Both of length n >= 1; throws
// std::invalid_argument otherwise. Plans are made once per length and then shared.
QVector<double> circular_correlation(const QVector<double>& a, const QVector<double>& b);

struct Verdict {
    // False when the scan has too little signal to be judged: verdict false, and the curves
    // below are empty (the caller keeps its previous ones).
    bool judged = false;
    bool single_mode = false;
    int shift = 0;                   // alignment of the model to the scan, after the wrap-around
    double max_residual = 0;         // largest judged residual (samples 10..n-11)
    QVector<double> fitted_data;     // model aligned and scaled to the scan
    QVector<double> residuals;       // blanked, x10, capped at 5
};

// Judges a scan against the model learnt by fit_peaks (model = peak_model(n, fit)). Throws
// std::invalid_argument when the scan's length differs from the model's.
Verdict test_single_mode(const QVector<double>& scan, const QVector<double>& model,
                         const PeakFit& fit);
// The same, filling `into`: its curves' storage is reused when it is not shared and has the
// scan's length, so a caller that keeps one Verdict allocates nothing per scan.
void test_single_mode(const QVector<double>& scan, const QVector<double>& model, const PeakFit& fit,
                      Verdict& into);

// What an instrument sends for a value it could not measure (+/-9.9E37, 9.91E37 for not a
// number); no analyser sample reaches it.
inline constexpr double kScpiOverflow = 9.9e37;

// A scan's text, saved or as the analyser sent it: numbers separated by white space or commas.
// Nothing, with the reason, when it holds no number or a field that is not a finite number or
// is the overflow mark: such a scan is a failed read, never a verdict.
std::optional<QVector<double>> parse_scan_text(const QString& text, QString* reason);

}  // namespace smtest
