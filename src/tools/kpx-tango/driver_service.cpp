/*
 * Runs one driver link from a thread of its own and turns what comes back into a snapshot that
 * other threads can copy. try_open() builds the owner and the worker, whose signals then arrive as
 * slots here; each slot changes the snapshot through update(), which also tells the listener.
 * Event log and identity queries run as jobs of the owner and post their results back to the
 * service thread. Two mutexes split the shared state: one for the owner and worker pointers, one
 * for the snapshot. start() comes first, and stop() ends everything for good.
 */
#include "driver_service.h"

#include <QDateTime>
#include <QMetaObject>
#include <QTimer>

#include "core/laser/kpx_worker.h"
#include "core/link/device_owner.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace {

// Created on first use; the language makes the initialisation of a local static safe when several
// threads get here at once.
const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("tools.kpx_tango.driver_service");
    return l;
}

// Milliseconds to seconds with the fraction kept: 1700000000500 gives 1700000000.5.
double now_s() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// Serves both as the pause before the link is opened again and as the pause before a stopped poll
// is resumed.
constexpr int kRetryMs = 1000;
constexpr int kEventsMs = 1000;

}  // namespace

const QString KPXDriverService::kNotAnswering =
    QStringLiteral("The driver does not answer: nothing was sent");

KPXDriverService::KPXDriverService(const QString& address, Listener listener)
    : address_(address), listener_(std::move(listener)) {
    // Queued signals copy their arguments into an event, which needs these types registered under
    // the names used in the signals.
    qRegisterMetaType<Report>("Report");
    qRegisterMetaType<Scan>("Scan");
    thread_.setObjectName(QStringLiteral("kpx_service"));
    snapshot_.silent_since = now_s();
    // From here on queued calls to this object run on thread_, once it has been started. The
    // object must have no parent, or Qt refuses the move.
    moveToThread(&thread_);
}

KPXDriverService::~KPXDriverService() {
    // thread_ is a member, and Qt aborts the program if a QThread is destroyed while running, so
    // the thread has to be joined first.
    stop();
}

void KPXDriverService::start() {
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (started_ || stopping_) return;
        started_ = true;
    }
    // The timers belong to the service thread: created there, ended there.
    connect(&thread_, &QThread::started, this, [this] {
        retry_timer_ = new QTimer(this);
        retry_timer_->setSingleShot(true);
        connect(retry_timer_, &QTimer::timeout, this, &KPXDriverService::try_open);
        events_timer_ = new QTimer(this);
        connect(events_timer_, &QTimer::timeout, this, &KPXDriverService::read_events);
        try_open();
    });
    // Blocks the emitter until finish_on_thread() has returned. Emitted on the service thread
    // itself it would deadlock, which is why stop() must come from another thread.
    connect(this, &KPXDriverService::stop_requested, this, &KPXDriverService::finish_on_thread,
            Qt::BlockingQueuedConnection);
    // Comes after the connections, so that the started signal cannot be missed.
    thread_.start();
}

// Makes one attempt: a failure is recorded and the single-shot timer armed for the next, a success
// ends with polling and the event timer running.
void KPXDriverService::try_open() {
    if (stopping_) return;
    std::shared_ptr<JUVDevice> device;
    try {
        device = std::make_shared<JUVDevice>(address_);
    } catch (const std::exception& e) {
        const QString reason = error_text(e);
        // Logs a reason once, not on every retry. The comparison has to come before link_lost(),
        // which stores this reason as last_error.
        if (snapshot().last_error != reason)
            juvlog::error(logger(), QStringLiteral("Cannot open %1: %2").arg(address_, reason));
        link_lost(reason);
        retry_timer_->start(kRetryMs);
        return;
    }
    auto owner = std::make_shared<DeviceOwner>(device);
    auto worker = std::make_shared<KPXWorker>(device, false);
    connect(worker.get(), &KPXWorker::got_report, this, &KPXDriverService::got_report);
    connect(worker.get(), &KPXWorker::got_scan, this, &KPXDriverService::got_scan);
    connect(worker.get(), &KPXWorker::link_lost, this, &KPXDriverService::link_lost);
    connect(worker.get(), &KPXWorker::link_restored, this, &KPXDriverService::link_restored);
    connect(worker.get(), &KPXWorker::reconnected, this, &KPXDriverService::read_identity);
    // The callback may run on another thread, so it only posts poll_stopped() to the service
    // thread.
    poll_through(*owner, *worker, [this] {
        QMetaObject::invokeMethod(this, &KPXDriverService::poll_stopped, Qt::QueuedConnection);
    });
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        // stop() sets stopping_ under this same mutex: either it finds the owner published below,
        // or this returns before the owner is published and started.
        if (stopping_) return;
        owner_ = owner;
        worker_ = worker;
    }
    juvlog::info(logger(), QStringLiteral("Driver %1 opened").arg(device->connection()));
    // Marked as answering before any report, which already lets actions through
    // parts_for_action(); state_of() stays at Init until the first report.
    update([](DriverSnapshot& s) { s.answering = true; });
    read_identity();
    owner->start();
    events_timer_->start(kEventsMs);
    // The timer first fires after a full interval, so the first read is asked for directly.
    read_events();
}

void KPXDriverService::read_identity() {
    std::shared_ptr<DeviceOwner> owner;
    std::shared_ptr<KPXWorker> worker;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        owner = owner_;
        worker = worker_;
    }
    if (!owner) return;
    // Read as the owner's job, taken into the snapshot here.
    const double remembered_before = remembered_ramp_amplitude();
    // The job holds its own reference to the worker, because the controller works on it and stop()
    // may drop the member meanwhile.
    owner->submit([this, worker, remembered_before](JUVDevice& d) {
        try {
            KPXControlView no_view;
            KPXController ctl(*worker, no_view);
            const QString info = d.ask(QStringLiteral("INFO")).display();
            const QString firmware = d.versions().value(QStringLiteral("UC"));
            double remembered = remembered_before;
            ctl.adopt_ramp_amplitude(
                d.ask_val(QStringLiteral("CURRENT,BIAS"), QStringLiteral("mA")), remembered);
            QMetaObject::invokeMethod(
                this,
                [this, info, firmware, remembered] {
                    {
                        // This lock must be released before update(), which takes the same
                        // non-recursive mutex.
                        std::lock_guard<std::mutex> guard(snapshot_guard_);
                        remembered_ramp_ = remembered;
                    }
                    update([&](DriverSnapshot& s) {
                        s.info = info;
                        s.firmware_version = firmware;
                    });
                },
                Qt::QueuedConnection);
        } catch (const std::exception& e) {
            // The poll notices a driver that does not answer; the next reconnection reads again.
            juvlog::warning(logger(), QStringLiteral("Reading the driver's identity failed: ") +
                                          error_text(e));
        }
    });
}

void KPXDriverService::got_report(const Report& report) {
    // A report means the driver answers, also after a stop the poller announced no loss for
    // (firmware update mode).
    link_restored();
    try {
        // When take_report() throws, update() is left before the listener is called, so a bad
        // report is logged but not announced.
        update([&](DriverSnapshot& s) {
            DriverSnapshot next = s;
            next.take_report(report);  // a malformed report changes nothing
            s = next;
        });
    } catch (const std::exception& e) {
        juvlog::warning(logger(), QStringLiteral("Report not taken: ") + error_text(e));
    }
}

void KPXDriverService::got_scan(const Scan& scan) {
    update([&](DriverSnapshot& s) { s.scan = scan; });
}

// Only the step from answering to silent sets the time. A link lost at 100 s with further failures
// at 101 s and 102 s keeps silent_since at 100 and shows the newest reason.
void KPXDriverService::link_lost(const QString& reason) {
    update([&](DriverSnapshot& s) {
        if (s.answering) s.silent_since = now_s();
        s.answering = false;
        s.last_error = reason;
    });
}

void KPXDriverService::link_restored() {
    // Runs for every report, so only the change from silent to answering goes on to a new identity
    // read.
    if (snapshot().answering) return;
    update([](DriverSnapshot& s) { s.answering = true; });
    read_identity();
}

void KPXDriverService::poll_stopped() {
    if (stopping_) return;
    // The driver no longer knew its commands (firmware update mode): poll again later.
    link_lost(QStringLiteral("The driver does not know its commands (firmware update mode?)"));
    QTimer::singleShot(kRetryMs, this, [this] {
        std::lock_guard<std::mutex> guard(parts_guard_);
        // Checked again because stop() may have begun during the pause. The snapshot stays silent
        // until a report arrives.
        if (!stopping_ && owner_) owner_->resume_poll();
    });
}

void KPXDriverService::read_events() {
    std::shared_ptr<DeviceOwner> owner;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_) return;
        owner = owner_;
    }
    // While one query is on its way the next ticks send none, so a slow driver does not pile up
    // jobs.
    if (!owner || !snapshot().answering || events_pending_) return;
    events_pending_ = true;
    const double t = now_s();
    const QString command = backlog_.command(t);
    owner->submit([this, command, t](JUVDevice& d) {
        std::optional<Reply> reply;
        try {
            reply = d.ask(command);
        } catch (const std::exception& e) {
            juvlog::debug(logger(), QStringLiteral("Event log query failed: ") + error_text(e));
        }
        // Posted after a failure too, with an empty reply: take_events() clears events_pending_,
        // and without that the log would not be read again.
        QMetaObject::invokeMethod(
            this, [this, reply, t] { take_events(reply, t); }, Qt::QueuedConnection);
    });
}

void KPXDriverService::take_events(const std::optional<Reply>& reply, double t) {
    events_pending_ = false;
    if (stopping_ || !reply || !reply->is_text()) return;
    try {
        const QVector<EventBacklog::Entry> entries = backlog_.apply(reply->text(), t);
        if (entries.isEmpty()) return;
        update([&](DriverSnapshot& s) {
            for (const auto& entry : entries) s.events << entry.text;
            // Drops the oldest lines: 100 kept plus 3 new makes 103, so the first 3 go.
            if (s.events.size() > DriverSnapshot::kMaxEvents)
                s.events.erase(s.events.begin(),
                               s.events.begin() + (s.events.size() - DriverSnapshot::kMaxEvents));
        });
    } catch (const std::exception& e) {
        juvlog::debug(logger(), QStringLiteral("Event log not taken: ") + error_text(e));
    }
}

// Takes both copies under the lock but calls the listener after releasing it, so the listener may
// call snapshot() without a deadlock.
void KPXDriverService::update(const std::function<void(DriverSnapshot&)>& change) {
    DriverSnapshot before;
    DriverSnapshot now;
    {
        std::lock_guard<std::mutex> guard(snapshot_guard_);
        before = snapshot_;
        change(snapshot_);
        now = snapshot_;
    }
    if (!stopping_ && listener_) listener_(before, now);
}

DriverSnapshot KPXDriverService::snapshot() const {
    std::lock_guard<std::mutex> guard(snapshot_guard_);
    return snapshot_;
}

double KPXDriverService::remembered_ramp_amplitude() const {
    std::lock_guard<std::mutex> guard(snapshot_guard_);
    return remembered_ramp_;
}

// The returned shared pointers keep owner and worker alive through the action even if stop()
// resets the members. The link can still fail after the check here; act() then refuses when the
// action could not be started.
KPXDriverService::Parts KPXDriverService::parts_for_action() const {
    Parts parts;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_) throw RefusedAction(QStringLiteral("The server is stopping"));
        parts = Parts{owner_, worker_};
    }
    if (!parts.owner || !snapshot().answering) throw RefusedAction(kNotAnswering);
    return parts;
}

void KPXDriverService::finish_on_thread() {
    // The timers are null if stop() came before the thread had created them, and Qt wants a timer
    // stopped on its own thread.
    if (retry_timer_) retry_timer_->stop();
    if (events_timer_) events_timer_->stop();
}

void KPXDriverService::stop() {
    std::shared_ptr<DeviceOwner> owner;
    std::shared_ptr<KPXWorker> worker;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        // exchange() lets only the first caller through; a later one returns at once, even if the
        // first is still at work.
        if (stopping_.exchange(true)) return;
        juvlog::info(logger(), QStringLiteral("Stopping"));
        owner = owner_;
        worker = worker_;
    }
    // 1. The owner stops: it closes the link, so a job inside an exchange fails at once; the
    //    poller's device is cleared first, so that it never reopens the closed link.
    if (worker) worker->set_dev(nullptr);
    if (owner) owner->stop();
    // 2. The service thread's timers stop; then the thread ends.
    if (thread_.isRunning()) {
        Q_EMIT stop_requested();
        thread_.quit();
        thread_.wait();
    }
    {
        // The members are cleared once the service thread has ended, so no slot can be using them.
        std::lock_guard<std::mutex> guard(parts_guard_);
        worker_.reset();
        owner_.reset();
    }
    juvlog::info(logger(), QStringLiteral("Driver link closed"));
}
