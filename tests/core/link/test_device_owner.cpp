// The device link's owner against the simulated driver: actions go first and run at most once,
// an action that cannot start within 2 s is dropped and never sent, time-outs belong to jobs,
// a lease keeps everything else off the wire, and stop() ends it all.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/link/device_owner.h"
#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

using namespace std::chrono_literals;

class Owner : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()));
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
    double during = 0;
    double after = 0;
    owner->call([&](JUVDevice& d) { during = d.get_timeout(); }, 5.0);
    owner->call([&](JUVDevice& d) { after = d.get_timeout(); });
    EXPECT_EQ(during, 5.0);
    EXPECT_EQ(after, DEFAULT_TIMEOUT);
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
    EXPECT_EQ(probe_timeout.load(), DEFAULT_TIMEOUT);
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

}  // namespace
