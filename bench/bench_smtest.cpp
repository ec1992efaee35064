// The single-mode test on one analyser scan of 1 000, 10 000 and 100 000 samples: alignment by
// FFT correlation, blanking and the verdict. The model is fitted once beforehand, as in the
// factory worker; the FFT plans of each length are made before timing starts.
// Run: build/bench/bench_smtest   (the complexity line fits the times to n log n)
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "core/factory/single_mode_test.h"

namespace {

// Three Airy peaks per scan with a little noise; the peaks keep a width of a few samples at
// every length (a longer scan resolves the cavity finer), and the pattern is moved by a third
// of the scan so that the alignment has work to do.
QVector<double> scan_of(int n, double move) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 0.003);
    const double spacing = n / 2.5;
    const double f = std::pow(spacing / (2 * M_PI), 2);
    QVector<double> s(n);
    for (int k = 0; k < n; ++k) {
        const double x = std::sin(M_PI * (k - 0.15 * n - move) / spacing);
        s[k] = 0.02 + 2.0 / (1 + f * x * x) + noise(rng);
    }
    return s;
}

void BM_single_mode_test(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const QVector<double> model_scan = scan_of(n, 0);
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    const QVector<double> model = smtest::peak_model(n, fit);
    const QVector<double> scan = scan_of(n, n / 3.0);
    if (!smtest::test_single_mode(scan, model, fit).single_mode) state.SkipWithError("scan judged multi-mode");
    for (auto _ : state) benchmark::DoNotOptimize(smtest::test_single_mode(scan, model, fit));
    state.SetComplexityN(n);
}

// The same with one verdict kept between scans, so its curves' storage is reused.
void BM_single_mode_test_reused(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const QVector<double> model_scan = scan_of(n, 0);
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    const QVector<double> model = smtest::peak_model(n, fit);
    const QVector<double> scan = scan_of(n, n / 3.0);
    smtest::Verdict verdict;
    for (auto _ : state) {
        smtest::test_single_mode(scan, model, fit, verdict);
        benchmark::DoNotOptimize(verdict.single_mode);
    }
    if (!verdict.single_mode) state.SkipWithError("scan judged multi-mode");
    state.SetComplexityN(n);
}

void BM_circular_correlation(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const QVector<double> a = scan_of(n, 0), b = scan_of(n, n / 3.0);
    smtest::circular_correlation(a, b);
    for (auto _ : state) benchmark::DoNotOptimize(smtest::circular_correlation(a, b));
    state.SetComplexityN(n);
}

}  // namespace

BENCHMARK(BM_single_mode_test)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_single_mode_test_reused)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_circular_correlation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oNLogN);

BENCHMARK_MAIN();
