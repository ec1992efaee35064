// The offline tester's scan file, and the learning and judging it runs on two scans made
// from it (the file as the model, the file as the scan).
#include <cmath>

#include "core/factory/single_mode_test.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    QString reason;
    const std::optional<QVector<double>> scan =
        smtest::parse_scan_text(QString::fromUtf8(fuzz::bytes(data, size)), &reason);
    if (!scan) {
        if (reason.isEmpty()) abort();
        return 0;
    }
    for (const double v : *scan)
        if (!std::isfinite(v)) abort();
    try {
        const smtest::PeakFit fit = smtest::fit_peaks(*scan);
        const QVector<double> model = smtest::peak_model(scan->size(), fit);
        (void)smtest::test_single_mode(*scan, model, fit);
    } catch (const smtest::FitError&) {
    }
    return 0;
}
