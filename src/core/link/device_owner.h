#pragma once
// DeviceOwner: the one thread that talks to one device link. Every user of a JUVDevice (the
// poller, the periodic queries, the operator's actions, the commander, the factory steps, the
// device server) hands its exchanges to the owner as jobs; the owner runs them one after
// another on its own thread, so no two users ever interleave on the wire and nobody but the
// owner waits on the link.
//
// Job kinds, in the order the owner picks them:
//   1. Actions (submit_action): the operator's switches and set points. They go ahead of
//      everything else, even between two exchanges of a poll cycle (the cycle calls
//      run_waiting_actions()), run at most once, and only if they can start within
//      kStartLimit (2 s) of their submission while the link answers. An action that cannot
//      start in time, or that finds the link known lost, is dropped and its `dropped` callback
//      says why; it is never carried out later.
//   2. The poll cycle (set_poll): run every `pause` seconds, before the jobs that wait when it
//      is due; it tells the owner whether the link answers (set_link_answering).
//   3. Jobs (submit, call): the periodic queries, the commander's commands, the factory's
//      driver steps, in submission order, between poll cycles.
//   4. Leases (submit_lease): exclusive work such as a firmware update, taken as soon as no
//      action waits. The owner then stops everything else, even the poll, and hands the link
//      to the borrower until end_lease(); actions meanwhile are dropped when their 2 s have
//      passed.
//
// A second, small thread (the reaper) drops each action at its start limit while the owner is
// busy, so that a caller hears "not sent" after 2 s, not when a long job ends.
//
// Time-outs belong to jobs: each job may carry its own, set on the link for its exchanges only.
// Without one, an action and a lease get the link's base time-out (the owner takes it from the
// link when it is built); the poll and the other jobs, which nobody waits for, get the shorter
// kPollTimeout, so that a driver that hangs in the middle of one of their exchanges is found
// lost within about a second, not after the base time-out. A poll cycle widens it for a reply
// whose transfer takes longer (KPXWorker does so for the scan on a serial line). While the link
// is lost no job waits longer than kProbeTimeout, and the poll probes with kProbeTimeout, so
// that a driver that answers again is heard at once; so does the poll after a job that met a
// silent driver or one that does not stop sending, so that the loss shows within about a
// second.
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class JUVDevice;

class DeviceOwner {
public:
    using Work = std::function<void(JUVDevice&)>;
    using Dropped = std::function<void(const QString& reason)>;
    // The poll cycle; false when polling must stop until resume_poll().
    using PollCycle = std::function<bool(JUVDevice&)>;

    // Seconds an action may wait for its start.
    static constexpr double kStartLimit = 2.0;
    // The link time-out of the poll and of the jobs without their own, while the link answers
    // (never above the base time-out).
    static constexpr double kPollTimeout = 1.0;
    // The link time-out of the poll while the link is lost.
    static constexpr double kProbeTimeout = 0.5;
    // Why an action was dropped.
    static const QString kNotAnswering;
    static const QString kBusyUpdating;
    static const QString kClosed;

    // The owner takes the link's present time-out as its base time-out.
    explicit DeviceOwner(std::shared_ptr<JUVDevice> device);
    ~DeviceOwner();  // stop()
    DeviceOwner(const DeviceOwner&) = delete;
    DeviceOwner& operator=(const DeviceOwner&) = delete;

    // The owned device, for identification only (never for exchanges outside a job or lease).
    const std::shared_ptr<JUVDevice>& device() const { return device_; }

    // Starts the owner's thread. Once.
    void start();
    // Closes the link (a job inside an exchange fails at once), drops what waits and ends the
    // thread. Idempotent; any thread but the owner's.
    void stop();

    // Installs the poll cycle, run every `pause_s` seconds when nothing else waits.
    void set_poll(PollCycle cycle, double pause_s);
    // Polling again after the cycle asked to stop, or after suspend_poll().
    void resume_poll();
    void suspend_poll();

    // An operator action (see above). `dropped` runs on the owner's thread or the stopping one.
    void submit_action(Work work, Dropped dropped, std::optional<double> timeout = std::nullopt);
    // A job in submission order; without a time-out of its own it gets kPollTimeout.
    void submit(Work work, std::optional<double> timeout = std::nullopt);
    // Runs `work` as a job and waits for it on the calling thread, which must not be a window's
    // thread nor the owner's; rethrows what the work threw. Throws when the owner has stopped.
    void call(const Work& work, std::optional<double> timeout = std::nullopt);
    // Runs `work` as an action and waits: true when it ran (what it threw is rethrown), false
    // with `why` set when it was dropped.
    bool call_action(const Work& work, QString* why, std::optional<double> timeout = std::nullopt);

    // Exclusive work: `lent` runs on the owner's thread once nothing else runs; the link is the
    // borrower's until end_lease() (any thread).
    void submit_lease(std::function<void()> lent);
    void end_lease();
    bool leased() const;

    // Inside a job, on the owner's thread: runs the actions waiting now (the poll cycle calls it
    // between its exchanges). Does nothing on another thread.
    void run_waiting_actions();

    // Written by the poll cycle (owner's thread), read by any thread.
    void set_link_answering(bool answering);
    bool link_answering() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        Work work;
        Dropped dropped;             // actions only
        double timeout = 0;          // the job's own, or the default of its kind
        Clock::time_point deadline;  // actions only
    };

    void loop();
    // Runs one job with its time-out; exceptions stay inside the job. Returns the time-out its
    // exchanges had.
    double run(const Job& job);
    void run_action(const Job& job);
    void apply_timeout(double seconds);
    // Actions whose start limit passed, removed from the queue; called with mutex_ held.
    std::deque<Job> take_expired_actions_locked(Clock::time_point now);
    void hold_lease(std::unique_lock<std::mutex>& lock);
    // The reaper's loop: drops actions at their start limit while the owner is busy.
    void reap();
    bool on_owner_thread() const;

    const std::shared_ptr<JUVDevice> device_;
    const double base_timeout_;
    // min(base, kPollTimeout): the poll's and the background jobs' time-out.
    const double poll_timeout_;
    // Owner's thread only: the time-out now set on the link.
    double link_timeout_;

    // Whether actions_ holds any: written with mutex_ held whenever actions_ changes, read
    // without it by run_waiting_actions(), which a poll cycle calls before each exchange and
    // which then takes no lock and builds nothing while no action waits.
    std::atomic<bool> actions_waiting_{false};
    void actions_changed_locked() { actions_waiting_.store(!actions_.empty(), std::memory_order_release); }

    // Guards every field below it; `wake_` signals changes.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> actions_;
    std::deque<Job> jobs_;
    std::deque<std::function<void()>> leases_;
    PollCycle poll_;
    Clock::duration poll_pause_{};
    Clock::time_point next_poll_{};
    bool poll_suspended_ = false;
    bool lease_held_ = false;
    bool link_answering_ = true;
    bool suspect_ = false;  // a job used up its time-out or left the link out of step
    bool resumed_ = false;  // resume_poll() came while a cycle ran
    bool stopping_ = false;
    bool started_ = false;
    std::thread thread_;        // written by start(), joined by stop()
    std::thread reaper_;        // written by start(), joined by stop()
    std::thread::id owner_id_;  // written by start() before the thread runs
};
