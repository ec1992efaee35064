// The device link's owner against the simulated driver: actions go first and run at most once,
// an action that cannot start within 2 s is dropped and never sent, time-outs belong to jobs,
// a lease keeps everything else off the wire, and stop() ends it all. With the status poller
// as its poll: polling is back soon after a short hang, and a slow serial line carrying a large
// scan is never taken for a lost link.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/laser/kpx_worker.h"
#include "core/link/device_owner.h"
#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_serial.h"
#include "sim/sim_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The link's base time-out as the window opens the driver with it.
constexpr double kBaseTimeout = 3.0;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class Owner : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()),
                                             std::nullopt, kBaseTimeout);
        owner = std::make_unique<DeviceOwner>(device);
    }
    void TearDown() override {
        owner->stop();
        server->stop();
    }
    int count(const std::string& command) const {
        const auto lines = driver->received();
        return static_cast<int>(std::count(lines.begin(), lines.end(), command));
    }
    static bool wait(const std::function<bool()>& done, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<DeviceOwner> owner;
};

TEST_F(Owner, ActionsGoAheadOfWaitingJobsAndRunOnce) {
    std::vector<std::string> order;  // owner's thread only until the last job has run
    std::atomic<bool> done{false};
    owner->submit([&](JUVDevice& d) {
        d.ask(QStringLiteral("TEC,ONOFF"));
        order.push_back("job 1");
    });
    owner->submit([&](JUVDevice&) {
        order.push_back("job 2");
        done = true;
    });
    owner->submit_action(
        [&](JUVDevice& d) {
            d.cmd(QStringLiteral("TEC,ON"));
            order.push_back("action");
        },
        {});
    driver->clear_received();
    owner->start();
    ASSERT_TRUE(wait([&] { return done.load(); }));
    EXPECT_EQ(order, (std::vector<std::string>{"action", "job 1", "job 2"}));
    EXPECT_EQ(count("TEC,ON"), 1);
}

TEST_F(Owner, ActionThatCannotStartWithinTwoSecondsIsDroppedAndNeverSent) {
    owner->start();
    // A job keeps the owner on a command the driver never answers, for 3 s.
    driver->set_fault_for("SLAVE,KP", sim::Fault::Stall);
    owner->submit([](JUVDevice& d) { d.ask(QStringLiteral("SLAVE,KP")); }, 3.0);
    ASSERT_TRUE(wait([&] { return count("SLAVE,KP") == 1; }));
    QString why;
    std::atomic<bool> ran{false};
    QElapsedTimer waited;
    waited.start();
    const bool started = owner->call_action(
        [&](JUVDevice& d) {
            ran = true;
            d.cmd(QStringLiteral("SLAVE,UNLOCK"));
        },
        &why);
    EXPECT_FALSE(started);
    EXPECT_EQ(why, DeviceOwner::kNotAnswering);
    EXPECT_GE(waited.elapsed(), 1900);
    EXPECT_LT(waited.elapsed(), 2900) << "dropped at its limit, not when the long job ended";
    driver->clear_faults();
    std::atomic<bool> after{false};
    owner->submit([&](JUVDevice& d) {
        d.ask(QStringLiteral("TEC,ONOFF"));
        after = true;
    });
    ASSERT_TRUE(wait([&] { return after.load(); }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(count("SLAVE,UNLOCK"), 0);
}

TEST_F(Owner, ActionOnALinkKnownLostIsDroppedAtOnce) {
    owner->start();
    owner->set_link_answering(false);
    QString why;
    EXPECT_FALSE(owner->call_action([](JUVDevice& d) { d.cmd(QStringLiteral("TEC,ON")); }, &why));
    EXPECT_EQ(why, DeviceOwner::kNotAnswering);
    EXPECT_EQ(count("TEC,ON"), 0);
}

TEST_F(Owner, TimeOutsBelongToTheJob) {
    owner->start();
    double own = 0;
    double background = 0;
    double action = 0;
    owner->call([&](JUVDevice& d) { own = d.get_timeout(); }, 5.0);
    owner->call([&](JUVDevice& d) { background = d.get_timeout(); });
    owner->call_action([&](JUVDevice& d) { action = d.get_timeout(); }, nullptr);
    EXPECT_EQ(own, 5.0);
    // Nobody waits for a background job: a hang inside it shows within the poll's time-out.
    EXPECT_EQ(background, DeviceOwner::kPollTimeout);
    EXPECT_EQ(action, kBaseTimeout);
    // A failing job's error reaches the caller that waits for it.
    driver->set_fault(sim::Fault::ErrorReply);
    EXPECT_THROW(owner->call([](JUVDevice& d) { d.ask(QStringLiteral("TEC,ONOFF")); }),
                 std::exception);
}

TEST_F(Owner, PollProbesWithAShortTimeOutWhileTheLinkIsLost) {
    std::atomic<int> cycles{0};
    std::atomic<double> probe_timeout{0};
    owner->set_poll(
        [&](JUVDevice& d) {
            probe_timeout = d.get_timeout();
            ++cycles;
            return true;
        },
        0.01);
    owner->set_link_answering(false);
    owner->start();
    ASSERT_TRUE(wait([&] { return cycles.load() >= 2; }));
    EXPECT_EQ(probe_timeout.load(), DeviceOwner::kProbeTimeout);
    owner->set_link_answering(true);
    const int seen = cycles.load();
    ASSERT_TRUE(wait([&] { return cycles.load() >= seen + 2; }));
    EXPECT_EQ(probe_timeout.load(), DeviceOwner::kPollTimeout);
}

TEST_F(Owner, LeaseKeepsEverythingElseOffTheWire) {
    std::atomic<int> polls{0};
    owner->set_poll(
        [&](JUVDevice& d) {
            d.ask(QStringLiteral("SLAVE,STATUS"));
            ++polls;
            return true;
        },
        0.01);
    std::atomic<bool> lent{false};
    owner->submit_lease([&] { lent = true; });
    owner->start();
    ASSERT_TRUE(wait([&] { return lent.load(); }));
    driver->clear_received();
    std::atomic<bool> job_ran{false};
    owner->submit([&](JUVDevice&) { job_ran = true; });
    QString why;
    EXPECT_FALSE(owner->call_action([](JUVDevice& d) { d.cmd(QStringLiteral("TEC,ON")); }, &why));
    EXPECT_EQ(why, DeviceOwner::kBusyUpdating);
    // The borrower has the link to itself meanwhile.
    EXPECT_TRUE(device->ask(QStringLiteral("INFO")).text().startsWith("KPX"));
    EXPECT_EQ(driver->received(), std::vector<std::string>{"INFO"});
    EXPECT_FALSE(job_ran);
    owner->end_lease();
    ASSERT_TRUE(wait([&] { return job_ran.load() && polls.load() > 0; }));
    EXPECT_EQ(count("TEC,ON"), 0);
}

TEST_F(Owner, StopClosesTheLinkAndDropsWhatWaits) {
    owner->start();
    driver->set_fault(sim::Fault::Stall);
    std::atomic<bool> in_exchange{false};
    owner->submit(
        [&](JUVDevice& d) {
            in_exchange = true;
            d.ask(QStringLiteral("TEC,ONOFF"));
        },
        30.0);
    ASSERT_TRUE(wait([&] { return in_exchange.load(); }));
    std::atomic<int> dropped{0};
    owner->submit_action([](JUVDevice& d) { d.cmd(QStringLiteral("TEC,ON")); },
                         [&](const QString& why) {
                             EXPECT_EQ(why, DeviceOwner::kClosed);
                             ++dropped;
                         });
    QElapsedTimer t;
    t.start();
    owner->stop();
    EXPECT_LT(t.elapsed(), 5000) << "the job inside its exchange ended with the closed link";
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_FALSE(device->connected());
    EXPECT_THROW(owner->call([](JUVDevice&) {}), std::exception);
}

// The status poller as the window runs it: its cycle is the owner's poll; what it says about
// the link is recorded with the time it said it.
class OwnerPolling : public Owner {
protected:
    void start_polling() {
        worker = std::make_unique<KPXWorker>(device, false);
        KPXWorker* w = worker.get();
        QObject::connect(
            w, &KPXWorker::got_report, w, [this] { note(reports); }, Qt::DirectConnection);
        QObject::connect(
            w, &KPXWorker::link_lost, w, [this] { note(losses); }, Qt::DirectConnection);
        QObject::connect(
            w, &KPXWorker::got_scan, w,
            [this](const Scan& scan) {
                std::lock_guard<std::mutex> guard(seen_guard);
                scan_sizes.push_back(scan.size());
            },
            Qt::DirectConnection);
        poll_through(*owner, *worker);
        owner->start();
    }
    void TearDown() override {
        Owner::TearDown();
        worker.reset();
        if (serial) serial->stop();
    }
    void note(std::vector<Clock::time_point>& when) {
        std::lock_guard<std::mutex> guard(seen_guard);
        when.push_back(Clock::now());
    }
    // The first time in `when` after `since`, if any.
    std::optional<Clock::time_point> first_after(const std::vector<Clock::time_point>& when,
                                                 Clock::time_point since) {
        std::lock_guard<std::mutex> guard(seen_guard);
        for (const auto& t : when)
            if (t > since) return t;
        return std::nullopt;
    }
    size_t count_of(const std::vector<Clock::time_point>& when) {
        std::lock_guard<std::mutex> guard(seen_guard);
        return when.size();
    }

    std::unique_ptr<sim::SimSerial> serial;  // the driver on a pseudo-terminal, when used
    std::unique_ptr<KPXWorker> worker;
    std::mutex seen_guard;  // guards reports, losses and scan_sizes (written by the owner's thread)
    std::vector<Clock::time_point> reports;
    std::vector<Clock::time_point> losses;
    std::vector<int> scan_sizes;
};

// The exchange that a hang caught used to wait the base time-out (3 s) before the link counted
// as lost, so a 1 s hang kept polling away for 2 s or more after it ended.
TEST_F(OwnerPolling, PollIsBackSoonAfterAShortHang) {
    start_polling();
    ASSERT_TRUE(wait([&] { return count_of(reports) >= 2; }));
    const Clock::time_point hang = Clock::now();
    driver->set_fault(sim::Fault::Stall);
    std::this_thread::sleep_for(1s);
    driver->clear_faults();
    const Clock::time_point answers = Clock::now();
    ASSERT_TRUE(wait([&] { return first_after(reports, answers).has_value(); }));
    const auto lost = first_after(losses, hang);
    ASSERT_TRUE(lost.has_value()) << "the unanswered exchange counts as a lost link";
    // The first unanswered exchange starts within a pause of the hang and waits the poll's
    // time-out, not the base one.
    EXPECT_LT(seconds_between(hang, *lost), kBaseTimeout - 0.5);
    EXPECT_LT(seconds_between(answers, *first_after(reports, answers)), 1.5);
}

// The poll's short time-out must not cut a large scan short on a slow line: the block's
// transfer time comes on top of it.
TEST_F(OwnerPolling, SlowSerialLineCarriesALargeScanWithoutTheLinkCountingAsLost) {
    // 5000 points (20 kB) take 1.7 s at 115200 baud, well over the poll's time-out.
    constexpr int kPoints = 5000;
    driver->set_scan_points(kPoints);
    serial = std::make_unique<sim::SimSerial>(driver);
    serial->start();
    serial->set_line_rate(115200);
    owner->stop();
    device = std::make_shared<JUVDevice>(QString::fromStdString(serial->path()), std::nullopt,
                                         kBaseTimeout);
    owner = std::make_unique<DeviceOwner>(device);
    start_polling();
    // The first scan's size is not known yet; the next ones are read with the size learnt.
    ASSERT_TRUE(wait(
        [&] {
            std::lock_guard<std::mutex> guard(seen_guard);
            return scan_sizes.size() >= 3;
        },
        40000));
    std::lock_guard<std::mutex> guard(seen_guard);
    EXPECT_EQ(scan_sizes, std::vector<int>(scan_sizes.size(), kPoints));
    EXPECT_TRUE(losses.empty()) << "a slow but answering line was taken for a lost link";
}

}  // namespace
