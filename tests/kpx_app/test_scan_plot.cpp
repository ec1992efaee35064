// Scans whose floats are not ordinary numbers (NaN, infinities, denormals, the largest floats),
// sent by the simulated driver over the wire and drawn by the window: a sample that is not a
// finite number is a gap in the curve, the axes keep finite ranges, and the rest of the scan is
// normalised as if the gap were not there.
#include <cmath>
#include <cstring>
#include <limits>

#include "app_fixture.h"
#include "core/laser/kpx_log.h"
#include "kpx_app/kpx_graphs.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The simulated driver, answering "SLAVE,SCAN" with the scan a test sets.
class ScanDriver : public KpxTestDriver {
public:
    void set_scan(const QVector<float>& scan) {
        std::string payload(scan.size() * 4, '\0');
        std::memcpy(payload.data(), scan.constData(), payload.size());  // little-endian host
        std::lock_guard<std::mutex> guard(scan_mutex_);
        payload_ = payload;
    }

protected:
    Response respond(const std::string& command) override {
        if (command == "SLAVE,SCAN") {
            std::lock_guard<std::mutex> guard(scan_mutex_);
            if (payload_) return Response::block(*payload_);
        }
        return KpxTestDriver::respond(command);
    }

private:
    std::mutex scan_mutex_;  // guards payload_
    std::optional<std::string> payload_;
};

class ScanPlot : public AppFixture {
protected:
    void SetUp() override {
        scan_driver = std::make_shared<ScanDriver>();
        test_driver = scan_driver;
        driver = scan_driver;
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        QSettings().setValue(QStringLiteral("qnt_address"), QStringLiteral("-"));
    }

    // Whether the window's scan curve is `want`: the same values, gaps where it has NaN.
    bool shows(const ScanCurve& want) const {
        const auto* data = app->graphs->ramp_plot->data().data();
        if (data->size() != want.y.size()) return false;
        int i = 0;
        for (auto it = data->constBegin(); it != data->constEnd(); ++it, ++i) {
            const bool same =
                std::isnan(want.y[i]) ? std::isnan(it->value) : it->value == want.y[i];
            if (!same || it->key != want.x[i]) return false;
        }
        return true;
    }

    std::shared_ptr<ScanDriver> scan_driver;
};

struct ScanCase {
    const char* name;
    QVector<float> scan;
};

TEST_F(ScanPlot, SamplesThatAreNotFiniteAreGapsAndTheAxesStayFinite) {
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const ScanCase cases[] = {
        {"NaN inside a negative scan", {-2.5f, -4.f, kNaN, -1.f, -3.f}},
        {"+infinity in a negative scan", {-2.5f, -4.f, kInf, -1.f}},
        {"-infinity in a positive scan", {-2.5f, 4.f, -kInf, 3.f}},
        {"NaN in a positive scan", {-2.f, 3.f, kNaN, 4.f}},
        {"only NaN and infinities after the first", {-2.5f, kNaN, kInf, -kInf}},
        {"the largest floats", {-2.5f, big, -big, -big, -1.f}},
        {"denormals", {-2.5f, tiny, -tiny, -1.f}},
    };
    open();
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QVector<float>& scan = c.scan;
        const ScanCurve want = scan_curve(scan);
        for (int i = 0; i < scan.size(); ++i)
            ASSERT_EQ(std::isnan(want.y[i]), !std::isfinite(scan[i])) << "sample " << i;
        scan_driver->set_scan(scan);
        ASSERT_TRUE(wait_for([&] { return shows(want); })) << "the scan is not shown with its gaps";
        app->graphs->scan_widget->QCustomPlot::replot(QCustomPlot::rpImmediateRefresh);
        for (QCPAxis* axis : app->graphs->scan_plot->axes()) {
            EXPECT_TRUE(std::isfinite(axis->range().lower) && std::isfinite(axis->range().upper))
                << axis->range().lower << " .. " << axis->range().upper;
        }
        EXPECT_FALSE(app->graphs->scan_widget->grab().isNull());
    }
}

TEST(ScanCurveTable, NormalisationIsChosenOnTheFiniteSamplesOnly) {
    struct Row {
        const char* name;
        QVector<float> scan;
        QVector<double> y;  // NaN: a gap
    };
    const double gap = std::nan("");
    const Row rows[] = {
        {"negative scan", {-5.f, 0.f, -2.5f}, {0.0, 1.0, 0.5}},
        {"positive scan", {2.5f, 5.f}, {0.5, 1.0}},
        {"a NaN does not turn a positive scan", {2.5f, kNaN, 5.f}, {0.5, gap, 1.0}},
        {"+infinity does not turn a negative scan", {-2.5f, kInf}, {0.5, gap}},
        {"nothing finite", {kNaN, -kInf}, {gap, gap}},
        {"empty", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScanCurve curve = scan_curve(row.scan);
        ASSERT_EQ(curve.y.size(), row.y.size());
        for (int i = 0; i < row.y.size(); ++i) {
            EXPECT_DOUBLE_EQ(curve.x[i], double(i) / row.y.size());
            if (std::isnan(row.y[i]))
                EXPECT_TRUE(std::isnan(curve.y[i])) << i;
            else
                EXPECT_DOUBLE_EQ(curve.y[i], row.y[i]) << i;
        }
    }
}

}  // namespace
