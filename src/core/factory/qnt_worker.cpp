/*
 * Polls a wavemeter in a loop and turns its replies into signals: a frequency, a set of four
 * smoothed fringe profiles, an error text, or a change between stale and live. run() drives the
 * passes, and each read holds its own shared_ptr copy of the device, so close_qnt() can drop the
 * shared one meanwhile without the object being destroyed under the reader. Three failure episodes
 * carry state from pass to pass: get_frequency() and get_fringes() begin and end them, then
 * report_staleness() looks at them to decide whether the window must be told.
 */
#include "core/factory/qnt_worker.h"

#include <array>
#include <cmath>

#include "core/laser/kpx_common.h"
#include "core/link/event_wait.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.qnt_worker");
    return l;
}

constexpr double kPi = 3.14159265358979323846;
constexpr double kSpeedOfLight = 299792458.0;  // m/s
constexpr int kHannPoints = 16;

// w[j] = 0.5 - 0.5 cos(2 pi j / 15), j = 0..15, and its sum (7.5).
struct HannWindow {
    std::array<double, kHannPoints> w{};
    double sum = 0;
    HannWindow() {
        for (int j = 0; j < kHannPoints; ++j) {
            // The first and last weights come out as zero, so 14 of the 16 samples shape each
            // output point.
            w[j] = 0.5 - 0.5 * std::cos(2 * kPi * j / (kHannPoints - 1));
            sum += w[j];
        }
    }
};

const HannWindow& hann() {
    static const HannWindow window;
    return window;
}

class MeasurementError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A lost link: the shared rule, plus the socket layer's "Transport endpoint is not connected",
// which a link keeps raising after a reconnection failed (the unit was away): without it a
// wavemeter that went away once would never be read again.
bool lost_link(const std::exception& error) {
    return is_link_failure(error) ||
           error_text(error).contains(QLatin1String("not connected"), Qt::CaseInsensitive);
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------------------

QVector<double> fringe_profile(const QByteArray& samples) {
    // Longer replies are cut and fewer than 16 samples give an empty profile; a full line of 512
    // gives 497 points.
    const int n = std::min<int>(samples.size(), QNTWorker::kImageSamples);
    if (n < kHannPoints) return {};
    QVector<double> y(n);
    // Plain char may be signed, which would turn a count of 200 into -56.
    const auto* bytes = reinterpret_cast<const uchar*>(samples.constData());
    const double scale = double(CAM_MAX) / 127.0;
    for (int k = 0; k < n; ++k) y[k] = scale * bytes[k];

    const HannWindow& h = hann();
    QVector<double> out(n - kHannPoints + 1);
    for (int k = 0; k < out.size(); ++k) {
        double acc = 0;
        // The sample index runs from k + 15 down to k, so the last k, n - 16, ends exactly on
        // sample n - 1. Dividing by the window's sum keeps a flat line at its own level.
        for (int j = 0; j < kHannPoints; ++j) acc += h.w[j] * y[k + kHannPoints - 1 - j];
        out[k] = acc / h.sum;
    }
    return out;
}

// Goes through metres: 500 THz is 5e14 Hz, then 5.99584916e-7 m, then 599.584916 nm. The unit must
// match exactly, so "GHz" passes the "Hz" test but still throws.
double convert_to_wavelength(double value, const QString& unit_in, const QString& unit_out) {
    const auto unsupported = [] { return ValueError(QStringLiteral("Unsupported unit")); };
    double metres = 0;
    if (unit_in.contains(QLatin1String("Hz"))) {
        double hertz = 0;
        if (unit_in == QLatin1String("THz"))
            hertz = value * 1e12;
        else if (unit_in == QLatin1String("Hz"))
            hertz = value;
        else
            throw unsupported();
        metres = kSpeedOfLight / hertz;
    } else if (unit_in.contains(QLatin1Char('m'))) {
        if (unit_in == QLatin1String("m"))
            metres = value;
        else if (unit_in == QLatin1String("nm"))
            metres = value * 1e-9;
        else
            throw unsupported();
    } else {
        throw unsupported();
    }
    if (unit_out == QLatin1String("m")) return metres;
    if (unit_out == QLatin1String("nm")) return metres * 1e9;
    throw unsupported();
}

std::optional<QString> wavelength_text(double thz) {
    // Also keeps out -1 (a failed reading) and NaN.
    if (!(thz > 100 && thz < 1200)) return std::nullopt;
    // The range check above keeps the result between about 249.8 and 2997.9 nm.
    return QString::asprintf("%10.6f nm (vac)", convert_to_wavelength(thz));
}

// In `say "abc" now` the quotes are at 4 and 8, so three characters from 5 are returned. Two
// adjacent quotes give an empty string, not nothing.
std::optional<QString> quoted_part(const QString& text) {
    const int first = text.indexOf(QLatin1Char('"'));
    if (first < 0) return std::nullopt;
    const int second = text.indexOf(QLatin1Char('"'), first + 1);
    if (second < 0) return std::nullopt;
    return text.mid(first + 1, second - first - 1);
}

QString failure_description(const std::exception& error) {
    if (const auto* device_error = dynamic_cast<const DeviceError*>(&error))
        return device_error->debug_string();
    return error_text(error);
}

// ---- Worker ---------------------------------------------------------------------------------

QNTWorker::QNTWorker(bool juv, WavemeterChooser chooser, QObject* parent)
    : QObject(parent), juv_(juv), chooser_(std::move(chooser)) {
    // Queued signals copy their arguments by registered type; without this Qt could not deliver
    // got_fringes to another thread.
    qRegisterMetaType<Fringes>("Fringes");
    connect_qnt();
}

void QNTWorker::connect_qnt() {
    std::shared_ptr<JUVDevice> device;
    if (chooser_) {
        try {
            device = chooser_();
        } catch (const std::exception& e) {
            juvlog::exception(logger(), QStringLiteral("Choosing the wavemeter failed"), e);
        }
    }
    if (device)
        juvlog::info(logger(), QStringLiteral("Wavemeter: ") + device->to_string());
    else
        juvlog::info(logger(), QStringLiteral("No wavemeter chosen"));
    // Also reached when the chooser threw: the null pointer is stored then, so a failed choice
    // counts as no wavemeter.
    std::atomic_store(&qnt_, device);
}

void QNTWorker::close_qnt() {
    // The exchange hands the device to one caller only, so two threads closing at once cannot both
    // call close() on it.
    const auto device = std::atomic_exchange(&qnt_, std::shared_ptr<JUVDevice>());
    if (!device) return;
    try {
        device->close();
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Closing the wavemeter failed"), e);
    }
}

void QNTWorker::get_frequency() {
    const auto device = qnt();
    if (!device) return;
    try {
        const double f = device->ask_val(QStringLiteral("WAVE,THZ"));
        // Exposure is tested before NaN, so an underexposed reading is reported as such even when
        // its value is not a number.
        if (device->ask_val(QStringLiteral("CAM,EXP")) >= kExposureLimit)
            throw MeasurementError("Underexposed");
        if (std::isnan(f)) throw MeasurementError("Invalid measurement");
        Q_EMIT got_frequency(f);
    } catch (const std::exception& e) {
        // Leaves without sending -1 or an error text; the window learns of the loss through
        // report_staleness().
        if (lost_link(e)) {
            reconnect(*device, e);
            return;
        }
        Q_EMIT got_frequency(-1);
        const QString description = failure_description(e);
        Q_EMIT got_qnt_error(description);
        if (reading_failed_.begin()) juvlog::error(logger(), description);
        return;
    }
    // Only a valid reading gets here. An underexposed one after a reconnection returns above and
    // leaves the link episode open.
    if (link_lost_.end()) juvlog::info(logger(), QStringLiteral("Wavemeter link back"));
    if (reading_failed_.end())
        juvlog::info(logger(), QStringLiteral("Wavemeter readings valid again"));
}

void QNTWorker::reconnect(JUVDevice& device, const std::exception& error) {
    // Tried again with every pass until the unit is back; the episode ends with the next good
    // reading, not with a reconnection that may fail again at once.
    const bool first = link_lost_.begin();
    if (first)
        juvlog::warning(logger(), QStringLiteral("Wavemeter link lost: %1").arg(error_text(error)));
    try {
        // A failure stops at the handler below, so get_frequency() returns normally and run() goes
        // on to the fringes in the same pass.
        device.reconnect();
    } catch (const std::exception& e) {
        if (first)
            juvlog::error(
                logger(),
                QStringLiteral("Reconnecting the wavemeter failed: %1").arg(error_text(e)));
    }
}

void QNTWorker::get_fringes() {
    const auto device = qnt();
    if (!device) return;
    try {
        // Collected first and sent as one set: if the third read fails, the two profiles already
        // made are discarded. No reconnection is tried here; that is left to get_frequency().
        Fringes fringes;
        for (int d = 0; d < 4; ++d)
            fringes.append(fringe_profile(device->ask_bin(QStringLiteral("MEAS,IMG,%1").arg(d))));
        Q_EMIT got_fringes(fringes);
    } catch (const std::exception& e) {
        if (fringes_failed_.begin())
            juvlog::error(logger(),
                          QStringLiteral("Fringe reading failed: ") + failure_description(e));
        return;
    }
    if (fringes_failed_.end())
        juvlog::info(logger(), QStringLiteral("Fringe readings valid again"));
}

void QNTWorker::report_staleness() {
    // Any open episode keeps the readings stale: if the frequency recovers while the fringes still
    // fail, no signal is sent until both are good.
    const bool stale = link_lost_.active() || reading_failed_.active() || fringes_failed_.active();
    if (stale == stale_) return;
    stale_ = stale;
    Q_EMIT got_qnt_stale(stale);
}

void QNTWorker::run() {
    while (!abort_) {
        if (qnt()) {
            try {
                get_frequency();
                get_fringes();
            } catch (const std::exception& e) {
                // Read failures are handled inside the two calls; this keeps the loop going if
                // something escapes their handlers.
                juvlog::exception(logger(), QStringLiteral("Wavemeter reading failed"), e);
            }
            report_staleness();
        }
        // An abort during the pass skips the pause.
        if (abort_) break;
        ui_sleep(kPause);
    }
    Q_EMIT finished();
}
