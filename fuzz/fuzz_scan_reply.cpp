// The analyser's scan reply ("WAV:MAX" with the scan between quotes), and the peak fit the
// factory worker runs on it.
#include <cmath>

#include "core/factory/factory_worker.h"
#include "core/factory/single_mode_test.h"
#include "core/link/errors.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    QVector<double> scan;
    try {
        scan = FactoryWorker::parse_scan_reply(QString::fromUtf8(fuzz::bytes(data, size)));
    } catch (const ValueError&) {
        return 0;
    }
    if (scan.isEmpty()) abort();
    try {
        const smtest::PeakFit fit = smtest::fit_peaks(scan);
        const QVector<double> model = smtest::peak_model(scan.size(), fit);
        (void)smtest::test_single_mode(scan, model, fit);
    } catch (const smtest::FitError&) {
    }
    return 0;
}
