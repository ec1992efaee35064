#include "driver_service.h"

#include <QDateTime>
#include <QMetaObject>
#include <QTimer>

#include "core/laser/kpx_worker.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("tools.kpx_tango.driver_service");
    return l;
}

double now_s() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

constexpr int kRetryMs = 1000;
constexpr int kEventsMs = 1000;

}  // namespace

const QString KPXDriverService::kNotAnswering =
    QStringLiteral("The driver does not answer: nothing was sent");

KPXDriverService::KPXDriverService(const QString& address, Listener listener)
    : address_(address), listener_(std::move(listener)) {
    qRegisterMetaType<Report>("Report");
    qRegisterMetaType<Scan>("Scan");
    thread_.setObjectName(QStringLiteral("kpx_service"));
    poller_thread_.setObjectName(QStringLiteral("kpx_poller"));
    snapshot_.silent_since = now_s();
    moveToThread(&thread_);
}

KPXDriverService::~KPXDriverService() {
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
    connect(this, &KPXDriverService::stop_requested, this, &KPXDriverService::finish_on_thread,
            Qt::BlockingQueuedConnection);
    thread_.start();
}

void KPXDriverService::try_open() {
    if (stopping_) return;
    std::shared_ptr<JUVDevice> device;
    try {
        device = std::make_shared<JUVDevice>(address_);
    } catch (const std::exception& e) {
        const QString reason = error_text(e);
        if (snapshot().last_error != reason)
            juvlog::error(logger(), QStringLiteral("Cannot open %1: %2").arg(address_, reason));
        link_lost(reason);
        retry_timer_->start(kRetryMs);
        return;
    }
    auto worker = std::make_shared<KPXWorker>(device, false);
    worker->moveToThread(&poller_thread_);
    connect(&poller_thread_, &QThread::started, worker.get(), &KPXWorker::run);
    connect(worker.get(), &KPXWorker::got_report, this, &KPXDriverService::got_report);
    connect(worker.get(), &KPXWorker::got_scan, this, &KPXDriverService::got_scan);
    connect(worker.get(), &KPXWorker::link_lost, this, &KPXDriverService::link_lost);
    connect(worker.get(), &KPXWorker::link_restored, this, &KPXDriverService::link_restored);
    connect(worker.get(), &KPXWorker::reconnected, this, &KPXDriverService::read_identity);
    connect(worker.get(), &KPXWorker::finished, this, &KPXDriverService::poller_finished);
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_) return;
        dev_ = device;
        worker_ = worker;
    }
    juvlog::info(logger(), QStringLiteral("Driver %1 opened").arg(device->connection()));
    update([](DriverSnapshot& s) { s.answering = true; });
    read_identity();
    poller_thread_.start();
    events_timer_->start(kEventsMs);
    read_events();
}

void KPXDriverService::read_identity() {
    std::shared_ptr<KPXWorker> worker;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        worker = worker_;
    }
    if (!worker) return;
    try {
        KPXControlView no_view;
        KPXController ctl(*worker, no_view);
        JUVDevice& d = ctl.driver();
        const QString info = d.ask(QStringLiteral("INFO")).display();
        const QString firmware = d.versions().value(QStringLiteral("UC"));
        double remembered = remembered_ramp_amplitude();
        ctl.adopt_ramp_amplitude(d.ask_val(QStringLiteral("CURRENT,BIAS"), QStringLiteral("mA")),
                                 remembered);
        {
            std::lock_guard<std::mutex> guard(snapshot_guard_);
            remembered_ramp_ = remembered;
        }
        update([&](DriverSnapshot& s) {
            s.info = info;
            s.firmware_version = firmware;
        });
    } catch (const std::exception& e) {
        // The poller notices a driver that does not answer; the next reconnection reads again.
        juvlog::warning(logger(), QStringLiteral("Reading the driver's identity failed: ") +
                                      error_text(e));
    }
}

void KPXDriverService::got_report(const Report& report) {
    // A report means the driver answers, also after a stop the poller announced no loss for
    // (firmware update mode).
    link_restored();
    try {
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

void KPXDriverService::link_lost(const QString& reason) {
    update([&](DriverSnapshot& s) {
        if (s.answering) s.silent_since = now_s();
        s.answering = false;
        s.last_error = reason;
    });
}

void KPXDriverService::link_restored() {
    if (snapshot().answering) return;
    update([](DriverSnapshot& s) { s.answering = true; });
    read_identity();
}

void KPXDriverService::poller_finished() {
    if (stopping_) return;
    // The driver no longer knew its commands (firmware update mode): poll again later.
    link_lost(QStringLiteral("The driver does not know its commands (firmware update mode?)"));
    QTimer::singleShot(kRetryMs, this, [this] {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (!stopping_ && worker_)
            QMetaObject::invokeMethod(worker_.get(), &KPXWorker::run, Qt::QueuedConnection);
    });
}

void KPXDriverService::read_events() {
    std::shared_ptr<JUVDevice> device;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_) return;
        device = dev_;
    }
    if (!device || !snapshot().answering) return;
    const double t = now_s();
    try {
        const Reply reply = device->ask(backlog_.command(t));
        if (!reply.is_text()) return;
        const QVector<EventBacklog::Entry> entries = backlog_.apply(reply.text(), t);
        if (entries.isEmpty()) return;
        update([&](DriverSnapshot& s) {
            for (const auto& entry : entries) s.events << entry.text;
            if (s.events.size() > DriverSnapshot::kMaxEvents)
                s.events.erase(s.events.begin(),
                               s.events.begin() + (s.events.size() - DriverSnapshot::kMaxEvents));
        });
    } catch (const std::exception& e) {
        juvlog::debug(logger(), QStringLiteral("Event log query failed: ") + error_text(e));
    }
}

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

std::shared_ptr<KPXWorker> KPXDriverService::worker_for_action() const {
    std::shared_ptr<KPXWorker> worker;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_) throw RefusedAction(QStringLiteral("The server is stopping"));
        worker = worker_;
    }
    if (!worker || !snapshot().answering) throw RefusedAction(kNotAnswering);
    return worker;
}

void KPXDriverService::finish_on_thread() {
    if (retry_timer_) retry_timer_->stop();
    if (events_timer_) events_timer_->stop();
}

void KPXDriverService::stop() {
    std::shared_ptr<JUVDevice> device;
    std::shared_ptr<KPXWorker> worker;
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        if (stopping_.exchange(true)) return;
        juvlog::info(logger(), QStringLiteral("Stopping"));
        device = dev_;
        worker = worker_;
    }
    // 1. The poller stops; one inside an exchange fails at once on the closed link and then
    //    finds its device gone (cleared first, so that it never reopens the closed link).
    if (worker) {
        worker->abort();
        worker->set_dev(nullptr);
    }
    if (device) {
        try {
            device->close();
        } catch (const std::exception& e) {
            juvlog::exception(logger(), QStringLiteral("Closing the driver's link failed"), e);
        }
    }
    // 2. The service thread's timers stop; then both threads end.
    if (thread_.isRunning()) {
        Q_EMIT stop_requested();
        thread_.quit();
        thread_.wait();
    }
    poller_thread_.quit();
    poller_thread_.wait();
    {
        std::lock_guard<std::mutex> guard(parts_guard_);
        worker_.reset();
        dev_.reset();
    }
    juvlog::info(logger(), QStringLiteral("Driver link closed"));
}
