/*
 * Callers queue work under mutex_ and wake the owner thread, whose loop() takes one item at a time
 * and then looks at the queues again from the top, so a new action overtakes older jobs. Work,
 * poll cycles and callbacks run with mutex_ released, so they may call back into the owner. A
 * second thread, reap(), removes actions from the same queue at their deadline; whichever thread
 * takes an action out under the lock settles its fate. start() must come before anything runs, and
 * stop() is final, because stopping_ is never cleared.
 */
#include "core/link/device_owner.h"

#include <algorithm>
#include <future>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("core.device_owner");
    return l;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

}  // namespace

// call_action() reads an empty text as "the action ran", so no drop reason may be empty.
const QString DeviceOwner::kNotAnswering = QStringLiteral("the driver is not answering");
const QString DeviceOwner::kBusyUpdating = QStringLiteral("the firmware update has the link");
const QString DeviceOwner::kClosed = QStringLiteral("the link is closed");

// The time-outs follow from the link's present one: a base of 3 s gives a poll time-out of 1 s, a
// base of 0.8 s leaves it at 0.8 s. The device must not be null, since it is asked at once.
DeviceOwner::DeviceOwner(std::shared_ptr<JUVDevice> device)
    : device_(std::move(device)),
      base_timeout_(device_->get_timeout()),
      poll_timeout_(std::min(base_timeout_, kPollTimeout)),
      link_timeout_(base_timeout_) {}

DeviceOwner::~DeviceOwner() {
    stop();
}

void DeviceOwner::start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    thread_ = std::thread([this] { loop(); });
    // loop() begins by locking mutex_, which is still held here, so no job can run before
    // owner_id_ is set.
    owner_id_ = thread_.get_id();
    reaper_ = std::thread([this] { reap(); });
}

void DeviceOwner::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        // The actions are moved out so that their callbacks run after the lock is released; a
        // callback that submits again would otherwise block on mutex_.
        dropped.swap(actions_);
        actions_changed_locked();
        jobs_.clear();
        leases_.clear();
    }
    wake_.notify_all();
    try {
        // Closing comes before the joins, which would otherwise have to wait for the exchange in
        // progress to end by itself.
        device_->close();
    } catch (const std::exception& e) {
        juvlog::debug(logger(), QStringLiteral("Closing the link failed: ") + error_text(e));
    }
    for (const Job& job : dropped)
        if (job.dropped) job.dropped(kClosed);
    if (thread_.joinable()) thread_.join();
    if (reaper_.joinable()) reaper_.join();
}

void DeviceOwner::set_poll(PollCycle cycle, double pause_s) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        poll_ = std::move(cycle);
        poll_pause_ = seconds(pause_s);
        // The first cycle is due at once; the pause applies only between cycles.
        next_poll_ = Clock::now();
        poll_suspended_ = false;
    }
    wake_.notify_all();
}

void DeviceOwner::resume_poll() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        poll_suspended_ = false;
        resumed_ = true;  // also overrides a stop asked by the cycle that runs now
        next_poll_ = Clock::now();
    }
    wake_.notify_all();
}

// Nobody needs waking: a cycle already running finishes, and an owner waiting for the next poll
// time checks the flag when it wakes.
void DeviceOwner::suspend_poll() {
    std::lock_guard<std::mutex> guard(mutex_);
    poll_suspended_ = true;
}

void DeviceOwner::submit_action(Work work, Dropped dropped, std::optional<double> timeout) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!stopping_) {
            // The deadline is taken under the lock and the limit is the same for each action, so
            // the queue is also in deadline order. take_expired_actions_locked() and reap() rely
            // on this and look only at the front.
            actions_.push_back(Job{std::move(work), std::move(dropped),
                                   timeout.value_or(base_timeout_),
                                   Clock::now() + seconds(kStartLimit)});
            actions_changed_locked();
            // Both threads wait on wake_: the owner has to run the action, the reaper has to time
            // it.
            wake_.notify_all();
            return;
        }
    }
    if (dropped) dropped(kClosed);
}

void DeviceOwner::submit(Work work, std::optional<double> timeout) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        jobs_.push_back(Job{std::move(work), {}, timeout.value_or(poll_timeout_), {}});
    }
    wake_.notify_all();
}

void DeviceOwner::call(const Work& work, std::optional<double> timeout) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) throw AssertionError(QStringLiteral("Not connected"));
        jobs_.push_back(Job{[work, done](JUVDevice& d) {
                                // The failure goes into the promise, so run() sees no exception
                                // and the waiting caller gets it from result.get().
                                try {
                                    work(d);
                                    done->set_value();
                                } catch (...) {
                                    done->set_exception(std::current_exception());
                                }
                            },
                            {},
                            timeout.value_or(poll_timeout_),
                            {}});
    }
    wake_.notify_all();
    // A job dropped by stop() never sets the promise: its destruction breaks it.
    try {
        result.get();
    } catch (const std::future_error&) {
        throw AssertionError(QStringLiteral("Not connected"));
    }
}

bool DeviceOwner::call_action(const Work& work, QString* why, std::optional<double> timeout) {
    struct Outcome {
        std::promise<QString> done;  // empty text: ran; else why it was dropped
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto result = outcome->done.get_future();
    submit_action(
        [work, outcome](JUVDevice& d) {
            try {
                work(d);
            } catch (...) {
                // The error is stored before the promise is set; the caller reads it only after
                // get() returns, so it needs no lock of its own.
                outcome->error = std::current_exception();
            }
            outcome->done.set_value(QString());
        },
        [outcome](const QString& reason) { outcome->done.set_value(reason); }, timeout);
    const QString dropped = result.get();
    if (!dropped.isEmpty()) {
        if (why) *why = dropped;
        return false;
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    return true;
}

void DeviceOwner::submit_lease(std::function<void()> lent) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        leases_.push_back(std::move(lent));
    }
    wake_.notify_all();
}

void DeviceOwner::end_lease() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lease_held_ = false;
        // The poll is due immediately, so the state of the link after the borrower's work is
        // learned without waiting out a pause.
        next_poll_ = Clock::now();
    }
    wake_.notify_all();
}

bool DeviceOwner::leased() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lease_held_;
}

// This value decides whether run_action() starts an action and whether run() shortens a time-out.
// It begins as true, so actions can run before the first poll has reported.
void DeviceOwner::set_link_answering(bool answering) {
    std::lock_guard<std::mutex> guard(mutex_);
    link_answering_ = answering;
}

bool DeviceOwner::link_answering() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return link_answering_;
}

bool DeviceOwner::on_owner_thread() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::this_thread::get_id() == owner_id_;
}

std::deque<DeviceOwner::Job> DeviceOwner::take_expired_actions_locked(Clock::time_point now) {
    std::deque<Job> expired;
    // An action submitted at 10.0 s has its deadline at 12.0 s and counts as expired from exactly
    // that moment. The first one still in time ends the search.
    while (!actions_.empty() && actions_.front().deadline <= now) {
        expired.push_back(std::move(actions_.front()));
        actions_.pop_front();
    }
    actions_changed_locked();
    return expired;
}

void DeviceOwner::run_waiting_actions() {
    // An action queued just after this check is not lost: the next call or loop() picks it up.
    if (!actions_waiting_.load(std::memory_order_acquire)) return;
    if (!on_owner_thread()) return;
    for (;;) {
        Job job;
        std::deque<Job> expired;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            expired = take_expired_actions_locked(Clock::now());
            if (!actions_.empty()) {
                job = std::move(actions_.front());
                actions_.pop_front();
                actions_changed_locked();
            }
        }
        for (const Job& e : expired)
            if (e.dropped) e.dropped(kNotAnswering);
        if (!job.work) return;
        // The rest of the poll cycle must keep its own time-out: with the poll at 1 s and an
        // action at 3 s, the link goes to 3 s for the action and back to 1 s.
        const double restore = link_timeout_;
        run_action(job);
        apply_timeout(restore);
    }
}

void DeviceOwner::run_action(const Job& job) {
    bool answering = false;
    bool late = false;
    {
        // The lock was released after the action left the queue, so both conditions are checked
        // again just before it starts. The limit concerns the start only; an action that has begun
        // may run past it.
        std::lock_guard<std::mutex> guard(mutex_);
        answering = link_answering_;
        late = job.deadline <= Clock::now();
    }
    if (!answering || late) {
        if (job.dropped) job.dropped(kNotAnswering);
        return;
    }
    run(job);
}

void DeviceOwner::apply_timeout(double seconds_) {
    // Exact comparison is enough, because the values are passed along unchanged. link_timeout_
    // changes only after the link accepted the value, so a failed setting is tried again next
    // time.
    if (seconds_ == link_timeout_) return;
    try {
        device_->set_timeout(seconds_);
        link_timeout_ = seconds_;
    } catch (const std::exception& e) {
        // A closed link: the job's exchanges fail on their own.
        juvlog::debug(logger(), QStringLiteral("Time-out not set: ") + error_text(e));
    }
}

double DeviceOwner::run(const Job& job) {
    // While the link is lost a job waits no longer than the probe: a driver that answers again
    // is then heard by the next poll, not after a job's whole time-out.
    double timeout = job.timeout;
    // On a lost link a job asking for 3 s gets 0.5 s, while one asking for 0.2 s keeps it. The
    // shortened value is also what is returned, so that loop() judges the job by the time-out it
    // really had.
    if (!link_answering()) timeout = std::min(timeout, kProbeTimeout);
    apply_timeout(timeout);
    try {
        job.work(*device_);
    } catch (const std::exception& e) {
        // Jobs report their own failures; one that throws has nobody to tell.
        juvlog::exception(logger(), QStringLiteral("Device job failed"), e);
    }
    return timeout;
}

void DeviceOwner::hold_lease(std::unique_lock<std::mutex>& lock) {
    // The borrower has the link: nothing else runs; the reaper drops actions meanwhile.
    while (lease_held_ && !stopping_) wake_.wait(lock);
}

void DeviceOwner::reap() {
    // Drops the actions whose start limit passes while the owner is busy, at that moment.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (actions_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // Read afresh on each round, since the owner may have taken the front action while this
        // thread slept. Later submissions never have an earlier deadline, so waiting for the front
        // one suffices.
        const Clock::time_point first = actions_.front().deadline;
        if (Clock::now() < first) {
            wake_.wait_until(lock, first);
            continue;
        }
        std::deque<Job> expired = take_expired_actions_locked(Clock::now());
        // The reason is chosen while the lock is held, because a lease may end as soon as it is
        // released.
        const QString why = lease_held_ ? kBusyUpdating : kNotAnswering;
        lock.unlock();
        for (const Job& e : expired)
            if (e.dropped) e.dropped(why);
        lock.lock();
    }
}

void DeviceOwner::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        std::deque<Job> expired = take_expired_actions_locked(Clock::now());
        if (!expired.empty()) {
            lock.unlock();
            for (const Job& e : expired)
                if (e.dropped) e.dropped(kNotAnswering);
            lock.lock();
            continue;
        }
        if (!actions_.empty()) {
            Job job = std::move(actions_.front());
            actions_.pop_front();
            actions_changed_locked();
            lock.unlock();
            run_action(job);
            lock.lock();
            continue;
        }
        if (!leases_.empty()) {
            auto lent = std::move(leases_.front());
            leases_.pop_front();
            // Set before the borrower is called: if it calls end_lease() from within lent(), the
            // flag is already false when hold_lease() looks, and the owner goes on without
            // waiting.
            lease_held_ = true;
            lock.unlock();
            apply_timeout(base_timeout_);
            lent();
            lock.lock();
            hold_lease(lock);
            continue;
        }
        // A due poll goes before waiting jobs: it is the probe that notices a lost link.
        const bool polling = poll_ && !poll_suspended_;
        if (polling && Clock::now() >= next_poll_) {
            // A copy, because set_poll() may replace poll_ while the cycle runs unlocked.
            PollCycle cycle = poll_;
            // A suspicion shortens one poll only: with a 3 s base that poll gets 0.5 s instead of
            // 1 s, and the following one depends on what the cycle reported.
            const bool answering = link_answering_ && !suspect_;
            suspect_ = false;
            resumed_ = false;
            lock.unlock();
            // The exchange that a hang catches waits its time-out before the link counts as
            // lost: the short one, so that polling is back within a second of the hang's end.
            apply_timeout(answering ? poll_timeout_ : std::min(base_timeout_, kProbeTimeout));
            // Stays true when the cycle throws, so a failure does not end polling; only a returned
            // false does, unless resume_poll() came meanwhile.
            bool go_on = true;
            try {
                go_on = cycle(*device_);
            } catch (const std::exception& e) {
                juvlog::exception(logger(), QStringLiteral("Poll cycle failed"), e);
            }
            lock.lock();
            if (!go_on && !resumed_) poll_suspended_ = true;
            // The pause counts from the cycle's end: a cycle of 0.4 s with a pause of 0.25 s
            // starts about every 0.65 s, which leaves the waiting jobs a turn however slow the
            // cycles are.
            next_poll_ = Clock::now() + poll_pause_;
            continue;
        }
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // With a limit of 1 s, a job that took 0.9 s or more counts as timed out. A job of
            // several quick exchanges can reach that too; the cost is one poll with the short
            // time-out.
            const Clock::time_point began = Clock::now();
            const double limit = run(job);
            // A job that used up its time-out probably met a silent driver, one that left the
            // link out of step met a driver that does not stop sending: the next poll probes
            // with the short time-out, so that the loss shows without a second wait.
            const bool timed_out =
                Clock::now() - began >= seconds(0.9 * limit) || device_->out_of_step();
            lock.lock();
            // A later quick job does not clear an earlier suspicion; only the next poll does.
            suspect_ = suspect_ || timed_out;
            continue;
        }
        if (polling)
            wake_.wait_until(lock, next_poll_);
        else
            wake_.wait(lock);
    }
}
