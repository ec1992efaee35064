#pragma once
// KPXApp: the main window of the injection locking driver's control application. It checks
// the driver's firmware, hands every exchange with the driver to the link's DeviceOwner (the
// poll, the periodic queries, the operator's actions), shows the driver's
// state and plots, carries out the operator's actions and shuts everything down in order.
//
// The implementation is split by concern:
//   kpx_app.cpp          creation, the driver's owner and its poll, signal wiring, shutdown
//   kpx_app_layout.cpp   the widgets (init_gui) and the status bar
//   kpx_app_menus.cpp    the menus and their actions
//   kpx_app_actions.cpp  the laser control actions
//   kpx_app_status.cpp   reports, scans, lock edges and the event log's relocks
//   kpx_app_datalog.cpp  the data-logging controls and data-log failures
//   kpx_app_notices.cpp  the lock-loss and driver-restart notices
//   kpx_app_factory.cpp  internal mode: factory and wavemeter workers, the factory panel
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <functional>
#include <QString>
#include <QStringList>
#include <QDateTime>
#include <memory>
#include <optional>

#include "core/factory/factory_worker.h"
#include "core/factory/qnt_worker.h"
#include "core/laser/failure_episode.h"
#include "core/laser/kpx_controller.h"
#include "core/link/device_owner.h"
#include "core/laser/kpx_common.h"
#include "core/laser/kpx_log.h"
#include "core/laser/kpx_queries.h"
#include "core/laser/kpx_worker.h"
#include "gui/windows/juvcmd.h"
#include "kpx_app/driver_restart.h"
#include "kpx_app/lock_watch.h"

class DblSpinner;
class EventLogWidget;
class KPXFactorySettings;
class JUVDevice;
class KPXGraphs;
class NoticeBar;
class PushButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QBoxLayout;
class QAction;
class QThread;
class QTimer;

class KPXApp : public QMainWindow {
    Q_OBJECT
public:
    // Checks the firmware (an outdated driver gets the firmware updater and the program ends:
    // juvui::AppExit(0)), builds and shows the window, reads the set points and starts polling.
    // A failing device exchange here is thrown to the caller. The data-logging group is shown
    // when `show_data_logging` is set or the "show_data_logging" setting is true. In internal
    // mode `wavemeter` picks the wavemeter (none given: the "qnt_address" setting, else the
    // discoverer).
    explicit KPXApp(std::shared_ptr<JUVDevice> dev, bool juv = false, QWidget* parent = nullptr,
                    bool show_data_logging = false, WavemeterChooser wavemeter = {});
    ~KPXApp() override;

    const std::shared_ptr<JUVDevice> dev;  // the driver; only `owner` exchanges with it
    const bool juv;                        // internal mode
    KPXLog log;                            // data log and rolling sample buffer
    bool was_locked = false;               // the previous report carried a non-zero lock code
    double default_ramp_amplitude = DEFAULT_RAMP_AMPLITUDE;  // mA, restored by set_ramp

    // The one thread that talks to the driver; the poller's cycle and the queries run as its jobs.
    std::unique_ptr<DeviceOwner> owner;
    std::unique_ptr<KPXWorker> worker;
    // The event log and edge position queries, run as the owner's jobs.
    std::unique_ptr<KPXQueries> queries;
    QTimer* event_timer = nullptr;  // asks for the event log backlog once a second
    // Internal mode only: the analyser's and the wavemeter's workers and the factory panel.
    std::unique_ptr<FactoryWorker> factory_worker;
    QThread* factory_thread = nullptr;
    std::unique_ptr<QNTWorker> qnt_worker;
    QThread* qnt_thread = nullptr;
    KPXFactorySettings* factory_settings = nullptr;

    // Settings group
    QLabel* tactual = nullptr;
    DblSpinner* temperature = nullptr;
    PushButton* btn_tec_on_off = nullptr;
    DblSpinner* current = nullptr;
    PushButton* btn_current_on_off = nullptr;
    QLabel* ramp_amplitude = nullptr;
    PushButton* btn_ramp_on_off = nullptr;
    QLabel* setpoint = nullptr;
    // Locking group
    PushButton* btn_lock = nullptr;
    PushButton* btn_unlock = nullptr;
    QLabel* lock_link_state = nullptr;  // "Driver not answering" in the Locking group
    // Shown until acknowledged: a lock the driver lost, a driver that restarted.
    NoticeBar* lock_notice = nullptr;
    NoticeBar* restart_notice = nullptr;
    // Data Logging group (built hidden)
    QGroupBox* data_logging = nullptr;
    PushButton* btn_log_location = nullptr;
    QComboBox* log_interval = nullptr;
    QCheckBox* log_enabled = nullptr;
    QLabel* log_location = nullptr;  // where the samples go

    EventLogWidget* events = nullptr;
    KPXGraphs* graphs = nullptr;
    QList<QLabel*> status_labels;
    QLabel* link_state = nullptr;  // status bar: shown while the driver is not answering

    // Whether the driver answered the poller's last cycle.
    bool link_ok() const { return !link_lost_; }
    // Whether the owner polls the driver (not after the poll asked to stop, nor during a
    // firmware update).
    bool polling() const { return polling_; }
    // Whether an action waits for the owner or for its result to be shown.
    bool actions_in_flight() const { return in_flight_ > 0; }
    // The commander window, once opened.
    CommandWindow* commander() const { return commander_.window(); }
    // Whether the action of this control waits for the owner.
    bool pending(const QWidget* control) const { return pending_.contains(control); }
    // The text shown when an action was dropped ("Unlock not sent: the driver is not answering").
    QString last_not_sent() const { return last_not_sent_; }
    // The last refusal shown in the status bar ("Unlock first: ...", the driver's words).
    QString last_refusal() const { return last_refusal_; }
    static constexpr int REFUSAL_SHOWN_MS = 15000;
    QLabel* action_state = nullptr;  // status bar: the last action that was not sent
    // Minimum size of the window: below it the left column's groups overlap.
    static constexpr int MIN_WIDTH = 960;
    static constexpr int MIN_HEIGHT = 640;

    // The data log's rolling buffer and lock start time, read and written through the window.
    const std::array<QVector<double>, 3>& sample_values() const { return log.sample_values; }
    void set_sample_values(const std::array<QVector<double>, 3>& values) {
        log.sample_values = values;
    }
    std::optional<double> t0() const { return log.t0; }
    void set_t0(std::optional<double> t) { log.t0 = t; }

    // Lock losses seen in this session.
    int lock_losses() const { return lock_watch_.losses(); }

    // Whether the orderly shutdown has begun (reports still queued are then dropped).
    bool shutting_down() const { return shutting_down_; }

public Q_SLOTS:
    // Workers' failures and results for the operator.
    void got_error(const QString& text);
    void got_info(const QString& title, const QString& text);

    // Menu actions.
    void reset();
    // Device -> Commander: one commander window on the driver, reused.
    void open_cmd();
    // Device -> "QNT Commander" (internal mode): the same on the wavemeter.
    void open_qnt_cmd();
    void show_about();
    void online_manual();
    // Help -> "Firmware update": the poller pauses while the updater has the driver.
    void firmware_update();

    // Laser control actions (guarded: failures end in an error box).
    void toggle_tec();
    void toggle_current();
    void toggle_ramp();
    void set_span(bool on);
    void set_ramp(bool on);
    void set_current(double current_mA);
    void set_temperature(double temperature_C);
    void set_lock();
    void set_unlock();
    void toggle_lock(bool lock);
    // Reads every set point into the window (not guarded: failures are thrown).
    void initial_query();

    // Status display.
    void got_report(const Report& report);
    void got_scan(const Scan& scan);
    void lock_changed(bool locked);
    void check_log_event(const QString& text);
    void ask_iap();
    void set_plot_regions();
    // The poller lost the driver / hears it again: shown in the status bar and the Locking
    // group; the readings are marked stale and the driver controls disabled meanwhile.
    void link_lost(const QString& reason);
    void link_restored();
    // Adds one sample to the data log and redraws the time series; throws on failure.
    void append_sample(double current_mA, double pd_voltage);

    // Internal mode: the factory worker's and the wavemeter worker's results.
    void got_eagle_eye_data(const EagleEyeData& record);
    void got_clipboard(const QString& text);
    void got_frequency(double thz);
    void got_fringes(const Fringes& fringes);
    void got_qnt_error(const QString& text);

    // Data-logging controls.
    void log_enabled_toggled(bool checked);
    void choose_log_location();

Q_SIGNALS:
    // A report has been shown (after got_report's handling, also when part of it failed).
    void report_shown(const Report& report);
    // An action came back from the owner: carried out (or failed), or not sent at all.
    void action_finished(const QString& name);
    void action_not_sent(const QString& text);
    // The firmware updater has ended and the owner has the link back.
    void firmware_update_ended();
    // At close, `count` samples could not be written to the data log file and are lost.
    void samples_lost(int count);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void check_firmware();
    void create_poller();
    void connect_poller();
    void create_queries();
    void request_backlog();
    void got_backlog(const QString& reply, double now);
    void got_edge_positions(const EdgePositions& edges);
    // The enabled state of every driver control, from the link's state and the pending actions;
    // called after every change and after every dialog.
    void update_controls();
    // An operator action on the driver through the owner: `control` shows it pending until it
    // comes back; `label` names it when it is not sent; `body` runs on the owner's thread;
    // `after` runs on the window's thread once the driver took it (failures end in an error
    // box named `name`).
    using ActionBody = std::function<ActionOutcome(KPXController&)>;
    using ActionAfter = std::function<void(const ActionOutcome&)>;
    // `what` words the action for the operator's messages ("switch TEC on").
    void act(QWidget* control, const QString& label, const QString& name, const QString& what,
             ActionBody body, ActionAfter after = {});
    // A failed action: a box that closes with the link's return when the driver stopped
    // answering, the status bar when the driver refused, else an error box.
    void show_action_failure(const QString& what, std::exception_ptr error, QWidget* control);
    // A guard's refusal (`locked_text`) or a failed command, shown as above.
    void show_outcome(const ActionOutcome& outcome, const QString& what,
                      const QString& locked_text, QWidget* control);
    // In the status bar; a set point box shows the driver's value again, marked as refused.
    void show_refusal(const QString& text, QWidget* control);
    // `submitted`: the action had been handed to the owner.
    void action_dropped(QWidget* control, const QString& label, const QString& reason,
                        bool submitted);
    // Discards what the operator typed and did not confirm: the boxes show the readings again.
    void discard_unconfirmed_entries();
    void mark_readings_stale(bool stale);
    void init_gui();
    void init_menus();
    QWidget* build_settings_group();
    QWidget* build_locking_group();
    QWidget* build_data_logging_group();
    void build_status_bar();
    void connect_controls();

    void clear_time_series();

    void show_report(const Report& report);
    void handle_lock_edge();
    void place_lock_marks_for_scan();
    void show_samples();

    // Data-log writes: one error box per failure episode; a successful write ends it.
    void data_log_written(int rows);
    void data_log_failed(const std::exception& error);
    void flush_pending_samples(const QString& why);
    void show_log_location();
    // At close: writes what the data log holds back, then switches logging off; what cannot be
    // written is noted for report_unwritten_samples (error output, log, a box unless a stop
    // signal closes the window, and samples_lost).
    void flush_at_close();
    void report_unwritten_samples();

    // Internal mode (kpx_app_factory.cpp).
    void create_factory_workers(WavemeterChooser wavemeter);
    void connect_factory_workers();
    void build_factory_panel(QBoxLayout* right_column);
    void add_factory_status_labels();
    void start_factory_threads();
    // Shutdown: the workers are told to stop and their instruments closed; then their threads end.
    void stop_factory_workers();
    void end_factory_threads();
    // Around a firmware update: the factory worker uses the driver, the wavemeter worker does not.
    void pause_factory_worker();
    void resume_factory_worker();
    void show_report_in_factory_panel(const Report& report);
    // The amplitude the lock restores a zeroed ramp to: the panel's in internal mode.
    double lock_ramp_amplitude() const;

    void reinitialise_after_reconnect();

    // Notices (kpx_app_notices.cpp).
    void watch_lock(int lock_code);
    void watch_event(const QString& entry);
    void show_lock_notice();
    // Compares the first report after a lost link with the last one before it.
    void check_for_restart(const Report& report);
    // The last lock is over (`why`: "unlock", "driver restart"): its samples, traces and marks go.
    void clear_old_lock(const QString& why);
    void restore_set_points();
    void start_firmware_update(const QString& uc);
    // The factory panel's readings (internal mode).
    struct PanelReadings {
        double kp = 0;
        double ki = 0;
        double step = 0;
        double ramp_mA = 0;
        double thresh = 0;
        QString modulation;
        std::optional<QString> edges;  // absent: firmware without edge positions
    };
    // The set points as the driver holds them: read on the owner's thread, shown here.
    struct SetPoints {
        double iset = 0;
        double tset = 0;
        double temp = 0;
        double thresh = 0;
        double bias = 0;
        std::optional<PanelReadings> panel;
    };
    static SetPoints read_set_points(JUVDevice& d);
    static PanelReadings read_factory_panel(JUVDevice& d);
    void show_factory_panel(const PanelReadings& readings);
    void show_set_points(const SetPoints& points);
    void restart_poller_when_stopped();
    // Stops the poller, closes the driver and waits for the thread; idempotent.
    void shutdown();

    CommanderHandle commander_;
    CommanderHandle qnt_commander_;
    bool shutting_down_ = false;
    bool data_log_failing_ = false;
    int unwritten_at_close_ = 0;  // samples the data log could not write at close, and why
    QString unwritten_reason_;
    const bool show_data_logging_;
    bool link_lost_ = false;
    bool polling_ = false;
    QSet<const QWidget*> pending_;  // controls whose action waits for the owner
    QList<QAction*> laser_actions_;  // the Laser menu's entries: the same guards as the buttons
    QString last_not_sent_;
    QString last_refusal_;
    // When the last report was shown, in UTC: the local clock is read only to show it.
    QDateTime last_report_time_;
    LockWatch lock_watch_;
    // The event log's first reply (the driver's history) has been shown.
    bool backlog_primed_ = false;
    bool power_up_reported_ = false;
    bool reset_requested_ = false;  // the operator's Reset: its "Power up" is no surprise
    int shown_losses_ = 0;          // the loss the lock notice shows
    // The driver's switches and set points: in the last report, before the link was lost, and
    // those "Restore set points" sends.
    std::optional<DriverSnapshot> last_snapshot_;
    std::optional<DriverSnapshot> before_loss_;
    bool compare_after_restore_ = false;
    std::optional<DriverSnapshot> restorable_;
    int in_flight_ = 0;  // actions submitted and not yet back
    // An edge position or backlog request is on its way: no second one is queued behind it.
    bool edges_pending_ = false;
    bool backlog_pending_ = false;
    // After Unlock the time series stay empty until the next lock edge, whatever late reports
    // still carry a lock code.
    bool series_stopped_ = false;
    // Failures that repeat with every report, scan or tick: logged once per episode.
    FailureEpisode report_failure_;
    FailureEpisode edges_failure_;
    FailureEpisode backlog_failure_;
};

// The launcher's description of this window.
namespace juvui {
struct WindowType;
}
// In internal mode `wavemeter` picks the wavemeter (none given: setting, else discoverer).
juvui::WindowType kpx_window_type(WavemeterChooser wavemeter = {});
