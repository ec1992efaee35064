#pragma once
// The device server's side of one driver, free of the control system: it opens the driver's
// link (and keeps trying while the driver does not answer), hands the link to a DeviceOwner
// that polls it with KPXWorker and reads the event log once a second, keeps a DriverSnapshot
// of it all, and carries out the laser control actions through KPXController as the owner's
// actions (the same 2 s rule as the window's).
//
// Threads: the service object lives on its own thread ("kpx_service"), which opens the link and
// takes the owner's results (queued); only the owner's thread exchanges with the driver.
// Actions come from any thread (the control system's request threads) and wait for the owner;
// snapshot() never waits on the driver.
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "core/laser/event_backlog.h"
#include "core/laser/kpx_common.h"
#include "core/laser/kpx_controller.h"
#include "core/link/device_owner.h"
#include "core/link/reply.h"
#include "driver_snapshot.h"

class DeviceOwner;
class JUVDevice;
class KPXWorker;
class QTimer;

// An action refused before anything was sent; its text is for the client.
class RefusedAction : public std::runtime_error {
public:
    explicit RefusedAction(const QString& why) : std::runtime_error(why.toStdString()) {}
};

class KPXDriverService : public QObject {
    Q_OBJECT
public:
    // Called on the service thread after every change of the snapshot, with the one before.
    using Listener = std::function<void(const DriverSnapshot& before, const DriverSnapshot& now)>;

    explicit KPXDriverService(const QString& address, Listener listener = {});
    ~KPXDriverService() override;  // stop()

    // Starts the service thread, which opens the link and starts polling. Once.
    void start();
    // Stops polling, closes the link and ends both threads; idempotent, any thread but the
    // service's own. The listener is not called any more once this has begun.
    void stop();

    DriverSnapshot snapshot() const;

    // Runs an action on the driver through the controller, as the owner's action: refused
    // (RefusedAction, nothing sent) while the driver does not answer or when it could not start
    // within the owner's 2 s. What the action throws goes to the caller.
    template <class F>
    auto act(F action) {
        const Parts parts = parts_for_action();
        using Result = decltype(action(std::declval<KPXController&>()));
        KPXWorker* worker = parts.worker.get();
        QString why;
        if constexpr (std::is_void_v<Result>) {
            const bool ran = parts.owner->call_action(
                [worker, &action](JUVDevice&) {
                    KPXControlView no_view;
                    KPXController ctl(*worker, no_view);
                    action(ctl);
                },
                &why);
            if (!ran) throw RefusedAction(kNotAnswering);
        } else {
            std::optional<Result> result;
            const bool ran = parts.owner->call_action(
                [worker, &action, &result](JUVDevice&) {
                    KPXControlView no_view;
                    KPXController ctl(*worker, no_view);
                    result = action(ctl);
                },
                &why);
            if (!ran) throw RefusedAction(kNotAnswering);
            return *result;
        }
    }
    // The ramp amplitude restored before a lock or by the ramp switch, in mA.
    double remembered_ramp_amplitude() const;

    // The text of a refusal while the driver does not answer.
    static const QString kNotAnswering;

Q_SIGNALS:
    void stop_requested();

private Q_SLOTS:
    void try_open();
    void got_report(const Report& report);
    void got_scan(const Scan& scan);
    void link_lost(const QString& reason);
    void link_restored();
    void read_events();
    // "INFO", the firmware version and the ramp amplitude rule, after each (re)connection.
    void read_identity();

private:
    struct Parts {
        std::shared_ptr<DeviceOwner> owner;
        std::shared_ptr<KPXWorker> worker;
    };
    Parts parts_for_action() const;
    // Poll cycle ended by the driver's "Unknown command": polled again later.
    void poll_stopped();
    // Applies `change` to the snapshot and tells the listener.
    void update(const std::function<void(DriverSnapshot&)>& change);
    void finish_on_thread();
    // The event log's reply (none: the query failed), on the service thread.
    void take_events(const std::optional<Reply>& reply, double t);

    const QString address_;
    const Listener listener_;
    QThread thread_;  // the service's own
    QTimer* retry_timer_ = nullptr;   // service thread: opens the link again while it fails
    QTimer* events_timer_ = nullptr;  // service thread: the event log, once a second
    EventBacklog backlog_;            // service thread only
    bool events_pending_ = false;     // service thread only: a backlog query is on its way

    // Guards owner_, worker_ and started_: set on the service thread (started_ by start()),
    // read by actions and stop().
    mutable std::mutex parts_guard_;
    std::shared_ptr<DeviceOwner> owner_;
    std::shared_ptr<KPXWorker> worker_;
    bool started_ = false;
    // Set once by stop() (any thread), read by the service thread and actions.
    std::atomic<bool> stopping_{false};

    // Guards snapshot_ and remembered_ramp_; written on the service thread, read anywhere.
    mutable std::mutex snapshot_guard_;
    DriverSnapshot snapshot_;
    double remembered_ramp_ = DEFAULT_RAMP_AMPLITUDE;
};

