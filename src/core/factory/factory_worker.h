#pragma once
// The factory worker: drives the spectrum analyser over VISA, judges every scan for single-mode
// operation and runs the mode-width measurement and its series. Lives in a thread of its own;
// talks to the window only through queued signals and changes the driver's current, span, ramp
// and lock only by asking the window's slots.
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/laser/failure_episode.h"

class DeviceOwner;
class JUVDevice;
class KPXWorker;
class QTimer;
namespace visa {
class Instrument;
}

// What the factory panel shows of the analyser; sent to the window as a copy.
struct EagleEyeData {
    QVector<double> raw_data;     // the last scan as read; empty when the last read failed
    QVector<double> fitted_data;  // the model aligned and scaled to the last tested scan
    QVector<double> residuals;    // the scan with the expected peaks blanked, x10, capped at 5
    bool ee_status = false;       // the last single-mode verdict
    bool ee_connected = false;    // an analyser is connected and identified
    bool ee_lost = false;         // the analyser stopped answering: the curves are stale and
                                  // the worker reconnects in the background
};
Q_DECLARE_METATYPE(EagleEyeData)

// One mode-width measurement: "I0", "EE0", "I1", "P1", "P0", "I2", "P2"; within a series also
// "start", the start current the operator asked for.
using ModeRecord = QMap<QString, double>;

// The result of one measurement: centre (mA), width (mA), lock set point, step threshold.
struct ModeInfo {
    double centre = 0;
    double width = 0;
    double setpoint = 0;
    double threshold = 0;
};

class FactoryWorker : public QObject {
    Q_OBJECT
public:
    // Tries to connect the analyser once; the outcome is only logged, since nobody listens yet.
    FactoryWorker(KPXWorker* poller, bool juv, QObject* parent = nullptr);
    ~FactoryWorker() override;
    // The driver link's owner: the worker's driver commands then run as its jobs (waited for
    // on the worker's thread). Set before the worker's thread starts; without one the worker
    // uses the poller's device itself.
    void set_owner(DeviceOwner* owner) { owner_ = owner; }

    // The peak model amp / (1 + f sin^2(pi (x - x0) / spacing)), element-wise.
    static QVector<double> spectrum(const QVector<double>& x, double amp, double spacing,
                                    double x0, double f = 1000);

    // Any thread: whether an analyser handle is open (for the status display).
    bool ee_open() const;
    // GUI thread before the loop runs, or worker thread: the analyser's "IDN?" reply, or an
    // empty text when none is open or the query fails.
    QString ee_identity();
    // Any thread, after the loop has ended: closes the analyser handle.
    void close_eagle_eye();

    // Any thread: asks the loop to end after its current cycle and wait.
    void abort();
    // Same as abort(); the window's shutdown entry point.
    void stop() { abort(); }
    // Before the thread is started again (after a firmware update): the loop runs afresh.
    void resume() { abort_.store(false); }

    // Worker thread (or tests with no loop running).
    std::optional<QVector<double>> get_eagle_eye_data();
    bool eagle_eye_test_single_mode();
    void measure();
    ModeInfo compute_mode_info(const ModeRecord& record);
    void show_mode_info(const ModeRecord& record);

    // Read-only views for the panel's status and for tests; worker thread.
    const EagleEyeData& eagle_eye_data() const { return eagle_eye_data_; }
    const std::optional<QVector<double>>& ee_data() const { return ee_data_; }
    const std::optional<QVector<double>>& ee_cap() const { return ee_cap_; }
    std::array<double, 2> ee_polyfit() const { return ee_polyfit_; }
    const ModeRecord& mode_record() const { return mode_record_; }
    bool series_active() const { return series_.has_value(); }
    // Any thread.
    int mode_width_state() const { return mode_width_state_.load(); }

    // Pause of the loop between cycles, seconds.
    static constexpr double kCyclePause = 0.5;
    // Failed reads in a row after which the analyser counts as lost, and the pause between two
    // reconnection attempts, seconds.
    static constexpr int kLostAfterReads = 3;
    static constexpr double kReconnectPause = 2.0;
    // Tests shorten the pause; set before the loop starts.
    void set_cycle_pause(double seconds) { cycle_pause_ = seconds; }
    // The VISA expression the analyser is looked for with: USB instruments of its vendor.
    static const QString kEagleEyeExpression;
    // The numbers between the first two double quotes of a "WAV:MAX?" reply; throws ValueError
    // when the quotes are missing, a field is not a number, or there are no numbers.
    static QVector<double> parse_scan_reply(const QString& reply);
    // Current step of the measurement and the fall-back before returning to the start, mA.
    static constexpr double kCurrentStep = 0.1;
    static constexpr double kFallBack = 2.0;
    // Settling time before a series measurement for a current change of delta_mA, seconds.
    static int settling_seconds(double delta_mA);
    // The four values of a result, "%.2f, %.2f, %.2f, %.2f".
    static QString format_mode_info(const ModeInfo& info);
    // Why a result cannot be right (a width of zero or less, a set point above 1, a threshold
    // outside 0.01 to 1, values that are not numbers); empty when it is plausible.
    static QString sanity_failure(const ModeInfo& info);
    // The series table: a header line, then one line per measurement in ascending order of
    // its "I0" with the start current asked for, the result and its sanity check; of two
    // measurements with the same "I0" the later counts. Computes (and so logs) each result; a
    // record that cannot be computed is logged and left out.
    QString series_table(const QList<ModeRecord>& finished_in_order);
    // The table's first line: the columns, with their units.
    static const QString kSeriesHeader;
    // The setting that bounds the current scan around the start current (mA), and its default.
    static const QString kScanBoundSetting;
    static constexpr double kDefaultScanBound = 5.0;
    // How long the start waits for the poller to report the lock released, seconds.
    static constexpr double kReleaseLimit = 5.0;

public Q_SLOTS:
    // The loop: one cycle, then a pause that handles this thread's events, until aborted.
    void run();
    // Connects (true) or disconnects (false) the analyser; always ends with got_ee_data.
    void connect_eagle_eye(bool state = true);
    // Learns the model from the last scan; with alert, failures go to got_error.
    bool fit_eagle_eye_data(bool alert = true);

    // Mode-width measurement: request one (locks first if needed). The next three run inside
    // the worker's own cycle and raise what the loop logs; the panel uses queue_mode_measurement,
    // start_mode_series and abort_mode_measurement, which never raise.
    void queue_mode_measurement();
    // true starts measuring from the present set point; false stops measuring.
    void toggle_measurement_mode(bool state);
    // One step with this cycle's verdict.
    void do_measure_mode(bool single_mode);
    // Moves a series to its next start current, or reports it.
    void next_mode_measurement();
    // The panel's series: the start currents in the order entered, then the first move.
    void start_mode_series(const QVector<double>& currents_mA);
    // The panel's abort: stop measuring, drop the series, state none.
    void abort_mode_measurement();

Q_SIGNALS:
    void finished();
    void got_ee_data(const EagleEyeData& record);
    void got_error(const QString& text);
    void got_info(const QString& title, const QString& text);
    void change_current(double current_mA);
    void change_span(bool on);
    void change_ramp(bool on);
    void got_clipboard(const QString& text);
    void toggle_lock(bool lock);
    // What the measurement is doing, for the technician: whether one is under way (pending,
    // settling or scanning) and a one-line state.
    void mode_progress(bool running, const QString& state);

private:
    struct Series {
        QVector<double> current_mA_list;  // start currents still to measure
        QList<ModeRecord> done;           // finished measurements, in the order they ended
        int lines = 0;                    // start currents entered
        std::optional<double> start_mA;   // the start current now being measured
    };

    // Sends one query and returns the reply; raises on failure.
    QString ee_query(const QString& command);
    // Finds, opens and identifies the analyser. Empty when it is connected; else why not, and
    // whether that is for the operator (an instrument that is not an analyser is only logged).
    struct OpenFailure {
        QString text;
        bool for_operator = true;
    };
    std::optional<OpenFailure> open_eagle_eye();
    // A read failed: after kLostAfterReads in a row the analyser is closed and marked lost.
    void count_failed_read();
    // While lost and still wanted: one quiet reconnection attempt every kReconnectPause.
    void retry_lost_eagle_eye();
    double iset_mA();
    double photodiode_mean();
    void stop_measuring();
    void begin_measurement();
    // Waits (without handling events) until the poller has seen the lock released, so that the
    // window's current and span changes are no longer refused; false after kReleaseLimit.
    bool await_release_report();
    // Ends the measurement under way: the current back to where it started, ramp and span on.
    void restore_start();
    // A measurement that cannot go on: restored, reported, and a series moves on.
    void fail_measurement(const QString& text);
    // The scan's bounds for a measurement held at `start_mA`, from the setting and the
    // driver's own current limit when it tells one.
    void set_scan_bounds(double start_mA, std::optional<double> limit_mA);
    void progress(const QString& state);
    // "line 2 of 5: " within a series, else nothing.
    QString series_prefix() const;
    // Worker thread: ends a series' settling timer here, where it was made.
    void drop_series_timer();

    void log_record(const QString& title, const ModeRecord& record);

    KPXWorker* poller_;
    DeviceOwner* owner_ = nullptr;
    // Runs `work` on the driver: through the owner when there is one.
    void on_driver(const std::function<void(JUVDevice&)>& work);
    double cycle_pause_ = kCyclePause;
    QTimer* series_timer_ = nullptr;  // the settling wait of a series; worker thread
    const bool juv_;
    std::shared_ptr<visa::Instrument> ee_dev_;  // guarded by atomic_load/atomic_store
    std::optional<QVector<double>> ee_data_;
    std::array<double, 2> ee_polyfit_{0, 0};
    std::optional<QVector<double>> ee_cap_;
    EagleEyeData eagle_eye_data_;
    // The analyser's repeating failures, each logged once per episode (a scan cycle runs twice
    // a second). Worker thread only.
    FailureEpisode read_episode_;  // scans that cannot be read
    FailureEpisode fit_episode_;   // automatic fits that fail
    // Worker thread only: whether the operator wants the analyser (ticked), the failed reads in
    // a row, and when the last reconnection was tried (ms since the epoch).
    bool ee_wanted_ = false;
    int failed_reads_ = 0;
    qint64 last_retry_ms_ = 0;
    std::atomic<bool> abort_{false};

    std::atomic<int> mode_width_state_{0};
    ModeRecord mode_record_;
    std::optional<Series> series_;
    // Worker thread only. Whether this measurement has released the lock and so owes the
    // driver its start current, ramp and span back.
    bool released_ = false;
    // Counts aborts: a start or step that waited compares it to see whether it was aborted.
    quint64 aborts_ = 0;
    double lower_bound_mA_ = 0, upper_bound_mA_ = 0;
};
