// The analyser maths: the peak fit, the FFT correlation and the single-mode verdict, each
// checked against expectations worked out here without the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/factory/single_mode_test.h"
#include "core/laser/kpx_common.h"
#include "synthetic_scans.h"

using scans::Peaks;

namespace {

QString fit_failure(const QVector<double>& scan) {
    try {
        smtest::fit_peaks(scan);
    } catch (const smtest::FitError& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

// The shift the test's alignment rule gives, from the slow correlation of model and scan.
int expected_shift(const QVector<double>& model, const QVector<double>& scan) {
    const double low = *std::min_element(scan.begin(), scan.end());
    QVector<double> y(scan.size());
    for (int k = 0; k < y.size(); ++k) y[k] = scan[k] - low;
    const QVector<double> r = scans::direct_correlation(model, y);
    const int i = int(std::max_element(r.begin(), r.end()) - r.begin());
    return i > r.size() / 2.0 ? i - r.size() : i;
}

smtest::Verdict judge(const QVector<double>& model_scan, const QVector<double>& scan) {
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    return smtest::test_single_mode(scan, smtest::peak_model(model_scan.size(), fit), fit);
}

}  // namespace

TEST(PeakFit, TwoAndThreePeaksGiveTheirSpacingAndOffset) {
    struct Case {
        double spacing, first;
    };
    for (const Case c : {Case{600, 200}, Case{400, 150}, Case{333.3, 60.3}}) {
        SCOPED_TRACE(c.spacing);
        Peaks p;
        p.spacing = c.spacing;
        p.first = c.first;
        const smtest::PeakFit fit = smtest::fit_peaks(scans::make(p));
        // Positions count from sample 10 of the scan; the refinement is good to a sample.
        EXPECT_NEAR(fit.spacing, c.spacing, 1.0);
        EXPECT_NEAR(fit.offset, c.first - 10, 1.0);
    }
}

TEST(PeakFit, FailuresNameTheirReason) {
    Peaks one;
    one.spacing = 1200;
    one.first = 500;
    Peaks four;
    four.spacing = 250;
    four.first = 100;
    Peaks faint;
    faint.height = 0.45;
    Peaks short_scan;
    short_scan.n = 20;
    EXPECT_EQ(fit_failure(scans::make(one)), "Not enough peaks detected");
    EXPECT_EQ(fit_failure(scans::make(four)), "Too many peaks detected");
    EXPECT_EQ(fit_failure(scans::make(faint)), "Peak height too small");
    EXPECT_FALSE(fit_failure(scans::make(short_scan)).isEmpty());
    // Peaks below the fixed floor of 0.1 do not count, even beside a high one.
    Peaks low_second = one;
    QVector<double> s = scans::with_bump(scans::make(low_second), 900, 0.07);
    EXPECT_EQ(fit_failure(s), "Not enough peaks detected");
}

TEST(Correlation, MatchesTheSlowSumForManyLengths) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1, 2, 7, 64, 97, 1000, 1024}) {
        SCOPED_TRACE(n);
        QVector<double> a(n), b(n);
        for (int k = 0; k < n; ++k) {
            a[k] = u(rng);
            b[k] = u(rng);
        }
        const QVector<double> fast = smtest::circular_correlation(a, b);
        const QVector<double> slow = scans::direct_correlation(a, b);
        ASSERT_EQ(fast.size(), n);
        for (int k = 0; k < n; ++k) EXPECT_NEAR(fast[k], slow[k], 1e-9 * n);
    }
    EXPECT_THROW(smtest::circular_correlation({1, 2}, {1}), std::invalid_argument);
    EXPECT_THROW(smtest::circular_correlation({}, {}), std::invalid_argument);
}

TEST(Correlation, PlansAreSharedSafelyBetweenThreads) {
    QVector<double> a(777), b(777);
    for (int k = 0; k < a.size(); ++k) {
        a[k] = std::sin(k * 0.1);
        b[k] = std::cos(k * 0.07);
    }
    const QVector<double> want = scans::direct_correlation(a, b);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const QVector<double> r = smtest::circular_correlation(a, b);
                for (int k = 0; k < r.size(); ++k) wrong += std::abs(r[k] - want[k]) > 1e-6;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SingleMode, AlignmentFollowsTheSlowCorrelationWithWrapAround) {
    Peaks model;
    model.noise = 0.002;
    const QVector<double> model_scan = scans::make(model);
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    const QVector<double> cap = smtest::peak_model(model.n, fit);
    // Moves of the pattern by up to most of a spacing, both ways, and past half the scan.
    for (double move : {0.0, 37.0, 180.0, -120.0, 620.0, 777.0}) {
        SCOPED_TRACE(move);
        Peaks p = model;
        p.first = model.first + move;
        const QVector<double> scan = scans::make(p, 9);
        const smtest::Verdict v = smtest::test_single_mode(scan, cap, fit);
        ASSERT_TRUE(v.judged);
        EXPECT_EQ(v.shift, expected_shift(cap, scan));
        EXPECT_TRUE(v.single_mode);
        // The aligned model puts its peaks on the scan's peaks.
        const int top = int(std::max_element(scan.begin(), scan.end()) - scan.begin());
        EXPECT_GT(v.fitted_data[top], 0.9 * (*std::max_element(scan.begin(), scan.end())));
    }
    // A shift past half the scan is reported negative.
    const QVector<double> y = [&] {
        QVector<double> s(model.n);
        for (int k = 0; k < model.n; ++k) s[k] = cap[(k + 700) % model.n] * 2.0;
        return s;
    }();
    const smtest::Verdict far = smtest::test_single_mode(y, cap, fit);
    EXPECT_EQ(far.shift, expected_shift(cap, y));
    EXPECT_LT(far.shift, 0);
}

TEST(SingleMode, SidePeakFailsOutsideABlankedWindowOnly) {
    Peaks p;  // main peaks at 150, 550, 950; height 2, so 2 % above the baseline is 0.038
    const QVector<double> clean = scans::make(p);
    struct Case {
        int at;
        double height;
        bool single;
    };
    const Case cases[] = {
        {300, 0.20, false},  // outside every window, well above 2 %
        {300, 0.16, false},  // 10 x (0.16 - 0.1) = 0.6 >= 0.2 x 1.9
        {300, 0.12, true},   // 10 x 0.02 = 0.2 < 0.38
        {165, 1.00, true},   // inside the window around 150
        {570, 1.00, false},  // one sample past the window around 550 (blanks 530..569)
        {5, 1.00, true},     // in the first 10 samples, not judged
        {993, 1.00, true},   // in the last 10 samples, not judged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        SCOPED_TRACE(c.height);
        const smtest::Verdict v = judge(clean, scans::with_bump(clean, c.at, c.height, 0));
        ASSERT_TRUE(v.judged);
        EXPECT_EQ(v.single_mode, c.single);
    }
}

TEST(SingleMode, ResidualsAreCappedAndBlankedAroundEveryPeak) {
    Peaks multi;
    multi.height = 1.2;
    multi.side_at = 298;
    multi.side_height = 0.8;
    Peaks single;
    const smtest::Verdict v = judge(scans::make(single), scans::make(multi));
    ASSERT_TRUE(v.judged);
    EXPECT_FALSE(v.single_mode);
    ASSERT_EQ(v.residuals.size(), 1000);
    EXPECT_EQ(*std::max_element(v.residuals.begin(), v.residuals.end()), 5.0);
    EXPECT_DOUBLE_EQ(v.max_residual, 5.0);
    for (int centre : {150, 550, 950})
        for (int k = centre - 15; k <= std::min(centre + 15, 999); ++k) EXPECT_EQ(v.residuals[k], 0.0) << k;
    // Far from every expected peak the residual is ten times the scan above min + 0.1.
    const QVector<double> s = scans::make(multi);
    const double low = *std::min_element(s.begin(), s.end());
    EXPECT_NEAR(v.residuals[350], std::min(5.0, 10 * std::max(s[350] - low - 0.1, 0.0)), 1e-12);
}

TEST(SingleMode, FaintScanIsNotJudgedAndWrongLengthRaises) {
    Peaks p;
    const QVector<double> model_scan = scans::make(p);
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    const QVector<double> cap = smtest::peak_model(p.n, fit);
    Peaks faint = p;
    faint.height = 0.49;
    const smtest::Verdict v = smtest::test_single_mode(scans::make(faint), cap, fit);
    EXPECT_FALSE(v.judged);
    EXPECT_FALSE(v.single_mode);
    EXPECT_TRUE(v.fitted_data.isEmpty());
    EXPECT_THROW(smtest::test_single_mode(model_scan.mid(0, 999), cap, fit), std::invalid_argument);
}

TEST(SingleMode, SpectrumPeaksAtOffsetPlusWholeSpacings) {
    const QVector<double> x = {10, 110, 210, 60};
    const QVector<double> y = smtest::spectrum(x, 3.0, 100, 10);
    EXPECT_DOUBLE_EQ(y[0], 3.0);
    EXPECT_NEAR(y[1], 3.0, 1e-12);
    EXPECT_NEAR(y[2], 3.0, 1e-12);
    EXPECT_NEAR(y[3], 3.0 / 1001.0, 1e-12);  // half way: sin^2 = 1
}
