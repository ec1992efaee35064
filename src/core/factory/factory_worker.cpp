/*
 * Watches a laser through an analyser: reads scans, judges whether the light is single-mode and
 * emits the result. run repeats measure while a handle is open and retry_lost_eagle_eye otherwise.
 * A scan goes from get_eagle_eye_data into ee_data_ and is compared by smtest with the fitted
 * model in ee_cap_; curves and verdict collect in eagle_eye_data_, which got_ee_data carries out.
 * An exception in a cycle is logged and the loop goes on. The handle ee_dev_ is read and swapped
 * atomically, so it can be tested or closed from another thread.
 */
#include "core/factory/factory_worker.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>

#include "core/factory/single_mode_test.h"
#include "core/laser/kpx_common.h"
#include "core/laser/kpx_worker.h"
#include "core/link/errors.h"
#include "core/link/event_wait.h"
#include "core/visa/instrument.h"
#include "core/visa/resource_manager.h"
#include "core/visa/visa_error.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.factory_worker");
    return l;
}

}  // namespace

const QString FactoryWorker::kEagleEyeExpression = QStringLiteral("USB?::0x17E7::?*::INSTR");

FactoryWorker::FactoryWorker(KPXWorker* poller, bool juv, QObject* parent)
    : QObject(parent), poller_(poller), juv_(juv) {
    qRegisterMetaType<EagleEyeData>("EagleEyeData");
    // Nobody can be connected to the signals yet, so a failure here shows only in the log and in
    // eagle_eye_data_.
    connect_eagle_eye(true);
}

FactoryWorker::~FactoryWorker() { close_eagle_eye(); }

QVector<double> FactoryWorker::spectrum(const QVector<double>& x, double amp, double spacing,
                                        double x0, double f) {
    return smtest::spectrum(x, amp, spacing, x0, f);
}

bool FactoryWorker::ee_open() const { return std::atomic_load(&ee_dev_) != nullptr; }

QString FactoryWorker::ee_identity() {
    try {
        // An empty answer means either no analyser or a failed query. A handle closed between the
        // two calls makes ee_query throw, which ends in the handler below as well.
        return ee_open() ? ee_query(QStringLiteral("IDN?")) : QString();
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Analyser identity: %1").arg(error_text(e)));
        return QString();
    }
}

void FactoryWorker::close_eagle_eye() {
    // The exchange hands the instrument to one caller only, so it is closed once even if two
    // threads get here together.
    if (auto dev = std::atomic_exchange(&ee_dev_, std::shared_ptr<visa::Instrument>())) dev->close();
}

void FactoryWorker::abort() { abort_.store(true); }

QString FactoryWorker::ee_query(const QString& command) {
    // The local copy keeps the instrument object alive for the whole query, even if
    // close_eagle_eye empties ee_dev_ meanwhile.
    const auto dev = std::atomic_load(&ee_dev_);
    if (!dev) throw AssertionError(QStringLiteral("Not connected"));
    juvlog::device(logger(), QStringLiteral("%1 <- %2").arg(dev->resource_name(), command));
    const QString reply = dev->query(command);
    juvlog::device(logger(), QStringLiteral("%1 -> %2").arg(dev->resource_name(), reply.left(200)));
    return reply;
}

// The result is the failure: no value means success. ee_lost is cleared here only on success, so a
// failed background attempt leaves it set and retry_lost_eagle_eye tries again.
std::optional<FactoryWorker::OpenFailure> FactoryWorker::open_eagle_eye() {
    try {
        // A second connect replaces the handle.
        close_eagle_eye();
        eagle_eye_data_.ee_connected = false;
        const visa::ResourceManager manager;
        for (const QString& w : manager.warnings()) juvlog::warning(logger(), w);
        const QStringList found = manager.list_resources(kEagleEyeExpression);
        if (found.isEmpty()) return OpenFailure{QStringLiteral("No EagleEye found")};
        // Stored before the identity is known, because ee_query works on ee_dev_.
        std::atomic_store(&ee_dev_, manager.open_resource(found.first()));
        QString identity = ee_query(QStringLiteral("IDN?"));
        // An error reply can come in place of the identity; the error is cleared and the question
        // put once more, not repeatedly.
        if (identity.startsWith(QLatin1String("!ERROR"))) {
            ee_query(QStringLiteral("ERR:CL"));
            identity = ee_query(QStringLiteral("IDN?"));
        }
        if (!identity.contains(QLatin1String("EagleEye"))) {
            // An unknown instrument is sent nothing more, and no verdict stays lit.
            close_eagle_eye();
            eagle_eye_data_.ee_status = false;
            // The false keeps this text out of got_error: connect_eagle_eye only logs it.
            return OpenFailure{QStringLiteral("%1 is not an EagleEye: \"%2\"").arg(found.first(), identity),
                               false};
        }
        ee_query(QStringLiteral("CAV:MODE 1"));
        ee_query(QStringLiteral("WAV:MODE 11"));
        eagle_eye_data_.ee_connected = true;
        eagle_eye_data_.ee_lost = false;
        failed_reads_ = 0;
        juvlog::info(logger(), QStringLiteral("EagleEye connected: %1").arg(identity));
        return std::nullopt;
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Connecting the EagleEye failed"), e);
        return OpenFailure{error_text(e)};
    }
}

void FactoryWorker::connect_eagle_eye(bool state) {
    // retry_lost_eagle_eye reads this, so a disconnect also ends the background attempts.
    ee_wanted_ = state;
    if (!state) {
        if (ee_open() || eagle_eye_data_.ee_lost) {
            eagle_eye_data_.raw_data.clear();
            eagle_eye_data_.fitted_data.clear();
            eagle_eye_data_.residuals.clear();
            eagle_eye_data_.ee_status = false;
            eagle_eye_data_.ee_connected = false;
            eagle_eye_data_.ee_lost = false;
            close_eagle_eye();
        }
        Q_EMIT got_ee_data(eagle_eye_data_);
        return;
    }
    if (const auto failure = open_eagle_eye()) {
        juvlog::error(logger(), failure->text);
        if (failure->for_operator) Q_EMIT got_error(failure->text);
    }
    Q_EMIT got_ee_data(eagle_eye_data_);
}

void FactoryWorker::count_failed_read() {
    // Counts failures in a row; get_eagle_eye_data sets it back to 0 once a scan query is
    // answered.
    if (++failed_reads_ < kLostAfterReads) return;
    juvlog::warning(logger(), QStringLiteral("EagleEye not answering; reconnecting in the background"));
    close_eagle_eye();
    eagle_eye_data_.ee_connected = false;
    eagle_eye_data_.ee_status = false;
    eagle_eye_data_.ee_lost = true;
    // Starts the pause at the loss, so the first attempt comes kReconnectPause seconds later.
    last_retry_ms_ = QDateTime::currentMSecsSinceEpoch();
    if (mode_width_state_.load() != MODE_WIDTH_NONE || released_)
        fail_measurement(QStringLiteral("EagleEye lost during the mode-width measurement"));
}

void FactoryWorker::retry_lost_eagle_eye() {
    // Only a lost analyser is sought again; one that has never been connected has ee_lost unset
    // and waits for another connect_eagle_eye.
    if (!ee_wanted_ || !eagle_eye_data_.ee_lost || ee_open()) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - last_retry_ms_ < kReconnectPause * 1000) return;
    // Set before the attempt, so that a failing one is also followed by the full pause.
    last_retry_ms_ = now;
    // Quiet: the loss was logged and shown when it began.
    if (open_eagle_eye()) return;
    juvlog::info(logger(), QStringLiteral("EagleEye back"));
    Q_EMIT got_ee_data(eagle_eye_data_);
}

QVector<double> FactoryWorker::parse_scan_reply(const QString& reply) {
    const int open = reply.indexOf(QLatin1Char('"'));
    const int close = open < 0 ? -1 : reply.indexOf(QLatin1Char('"'), open + 1);
    if (close < 0) throw ValueError(QStringLiteral("No quoted scan in the reply"));
    // The offline tester's parser: both judge the same numbers.
    QString reason;
    // For the reply A "3 4" open is 2 and close is 6, so mid(3, 3) takes 3 4 without the quotes.
    const auto scan = smtest::parse_scan_text(reply.mid(open + 1, close - open - 1), &reason);
    if (!scan) throw ValueError(QStringLiteral("Scan refused: %1").arg(reason));
    return *scan;
}

std::optional<QVector<double>> FactoryWorker::get_eagle_eye_data() {
    try {
        ee_query(QStringLiteral("ACQ:START"));
        const QString reply = ee_query(QStringLiteral("WAV:MAX?"));
        failed_reads_ = 0;  // it answers, even if with an error or nonsense
        // The instrument did answer, so this is a cycle without a scan and not a step towards
        // ee_lost.
        if (reply.startsWith(QLatin1String("!ERROR"))) {
            ee_query(QStringLiteral("ERR:CL"));
            return std::nullopt;
        }
        QVector<double> scan = parse_scan_reply(reply);
        if (read_episode_.end())
            juvlog::info(logger(), QStringLiteral("EagleEye scans read again"));
        return scan;
    } catch (const std::exception& e) {
        if (read_episode_.begin())
            juvlog::error(logger(),
                          QStringLiteral("Reading the EagleEye failed: %1").arg(error_text(e)));
        // Only an instrument that does not answer at all is lost; a malformed scan is not.
        if (dynamic_cast<const visa::VisaError*>(&e)) count_failed_read();
        return std::nullopt;
    }
}

bool FactoryWorker::fit_eagle_eye_data(bool alert) {
    try {
        // Thrown so that a missing scan takes the same path as a failed fit: the model is dropped
        // and false returned.
        if (!ee_data_) throw smtest::FitError(QStringLiteral("No EagleEye scan read yet"));
        const smtest::PeakFit fit = smtest::fit_peaks(*ee_data_);
        ee_polyfit_ = {fit.spacing, fit.offset};
        // The model has the length of this scan and is kept for later ones, which must be equally
        // long: test_single_mode throws on any other.
        ee_cap_ = smtest::peak_model(ee_data_->size(), fit);
        juvlog::info(logger(), QStringLiteral("EagleEye fit: spacing %1, offset %2")
                                   .arg(fit.spacing, 0, 'f', 3)
                                   .arg(fit.offset, 0, 'f', 3));
        fit_episode_.end();
        return true;
    } catch (const std::exception& e) {
        ee_cap_.reset();
        // The automatic fit is retried with every scan: its failure is logged once per episode.
        if (fit_episode_.begin() || alert)
            juvlog::warning(logger(), QStringLiteral("EagleEye fit failed: %1").arg(error_text(e)));
        if (alert) Q_EMIT got_error(error_text(e));
        return false;
    }
}

bool FactoryWorker::eagle_eye_test_single_mode() {
    // Fits only when there is no model; later scans reuse it, and test_single_mode finds just the
    // new shift.
    if (!ee_cap_ && !fit_eagle_eye_data(false)) return false;
    if (!ee_data_) return false;
    const smtest::Verdict v =
        smtest::test_single_mode(*ee_data_, *ee_cap_, {ee_polyfit_[0], ee_polyfit_[1]});
    // Too little light gives no judgement: the answer is false, and the curves of the last judged
    // scan stay in eagle_eye_data_.
    if (!v.judged) return false;
    eagle_eye_data_.fitted_data = v.fitted_data;
    eagle_eye_data_.residuals = v.residuals;
    return v.single_mode;
}

void FactoryWorker::measure() {
    ee_data_ = get_eagle_eye_data();
    if (!ee_data_) {
        // No verdict without a scan: the light does not stay lit on an analyser that stopped.
        eagle_eye_data_.raw_data.clear();
        eagle_eye_data_.ee_status = false;
    } else {
        eagle_eye_data_.raw_data = *ee_data_;
        const bool verdict = eagle_eye_test_single_mode();
        eagle_eye_data_.ee_status = verdict;
        const int state = mode_width_state_.load();
        // A positive state is a running measurement and takes the verdict of each scan; a negative
        // one waits here until the poller reports the laser locked and stable.
        if (state > 0) {
            do_measure_mode(verdict);
        } else if (state < 0 && poller_ && poller_->locked_and_stable.load()) {
            mode_width_state_.store(MODE_WIDTH_NONE);
            try {
                toggle_measurement_mode(true);
            } catch (...) {
                // Still wanted: the start is tried again at the next cycle.
                mode_width_state_.store(MODE_WIDTH_PENDING);
                // Goes on to the handler in run, so got_ee_data is not emitted for this cycle.
                throw;
            }
        }
    }
    Q_EMIT got_ee_data(eagle_eye_data_);
}

void FactoryWorker::run() {
    // The flag is not cleared here: a stop asked for before the thread started must still end
    // the loop, or the window would wait for this thread for ever.
    while (!abort_.load()) {
        try {
            if (ee_open())
                measure();
            else
                retry_lost_eagle_eye();
        } catch (const std::exception& e) {
            juvlog::error(logger(), QStringLiteral("EagleEye cycle failed: %1").arg(error_text(e)));
        }
        // Outside the try, so a failing cycle is followed by the pause as well and the loop does
        // not spin.
        ui_sleep(cycle_pause_);
    }
    // The settling timer lives on this thread: it must end here, not when the worker is
    // destroyed on the window's thread. A series cannot go on without it.
    if (series_) juvlog::info(logger(), QStringLiteral("Mode-width series stopped"));
    series_.reset();
    drop_series_timer();
    Q_EMIT finished();
}
