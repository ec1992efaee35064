// The laser control actions without a window, against the simulated driver: what each action
// sends, what it refuses (and says) while the lock is engaged, and what the owner is shown.
#include <gtest/gtest.h>

#include "core/laser/kpx_controller.h"
#include "core/laser/kpx_worker.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

// What the controller showed its owner, in order.
struct RecordingView : KPXControlView {
    void show_tec(bool on) override { shown.push_back(on ? "tec ON" : "tec OFF"); }
    void show_current(bool on) override { shown.push_back(on ? "current ON" : "current OFF"); }
    void show_span(bool on) override { shown.push_back(on ? "span ON" : "span OFF"); }
    // Cut to whole mA, so this list cannot tell 30 from 30.7; the commands the driver received
    // show the value actually sent.
    void show_ramp_amplitude(double mA) override {
        shown.push_back("ramp " + std::to_string(static_cast<int>(mA)));
    }
    void lock_requested() override { shown.push_back("lock requested"); }
    // Grows until a test clears it; sent_is() empties only the driver's record.
    std::vector<std::string> shown;
};

// An action runs from the controller through the worker and the device over loopback TCP to the
// simulated driver, which records each line. Tests compare that record with the expected commands,
// and the view's list with what the owner should see.
class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        driver->set_time_scale(0.0);
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()));
        worker = std::make_unique<KPXWorker>(device, false);  // not polling: `locked` is set here
        ctl = std::make_unique<KPXController>(*worker, view);
        // Drops whatever the set-up itself sent, so the first sent_is() sees only the test's own
        // actions.
        driver->clear_received();
    }
    void TearDown() override { server->stop(); }

    // The commands that change something (queries left out).
    std::vector<std::string> sent() const {
        // Lines without a comma count as queries, and so do the four exact lines below.
        // "CURRENT,BIAS" asks and is left out, while "CURRENT,BIAS,30 mA" sets and is kept. A new
        // query with a comma must be added here, or it will look like a change.
        std::vector<std::string> out;
        for (const auto& line : driver->received())
            if (line.find(',') != std::string::npos && line != "TEC,ONOFF" &&
                line != "CURRENT,ONOFF" && line != "RAMP,SPAN" && line != "CURRENT,BIAS")
                out.push_back(line);
        return out;
    }
    // Clears the record after comparing, so each call covers only the commands since the previous
    // one.
    void sent_is(const std::vector<std::string>& expected) {
        EXPECT_EQ(sent(), expected);
        driver->clear_received();
    }

    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<KPXWorker> worker;
    RecordingView view;
    // Declared last and so destroyed first, while the worker and view it was built on still exist.
    std::unique_ptr<KPXController> ctl;
};

TEST_F(Controller, SwitchesSendOnlyWhatChangesTheDriver) {
    EXPECT_TRUE(ctl->switch_tec(true));
    sent_is({"TEC,ON"});
    EXPECT_TRUE(ctl->switch_tec(true));  // already on: nothing sent
    sent_is({});
    // The toggle's result is false along with TEC,OFF, whereas switch_ramp(false, ...) below gives
    // true: its result tells that the action was done, not that the ramp is on.
    EXPECT_FALSE(ctl->toggle_tec());
    sent_is({"TEC,OFF"});
    EXPECT_TRUE(ctl->switch_current(true));
    EXPECT_TRUE(ctl->switch_current(true));
    sent_is({"CURRENT,ON"});
    // A repeated switch sends nothing but still tells the view, hence the doubled entries. The
    // ramp differs: its second "off" adds no entry.
    EXPECT_EQ(view.shown,
              (std::vector<std::string>{"tec ON", "tec ON", "tec OFF", "current ON", "current ON"}));

    // The simulated ramp starts on (span 1.0): off, off again (nothing), then on with the
    // remembered amplitude cut to whole mA.
    view.shown.clear();
    EXPECT_TRUE(ctl->switch_ramp(false, 30.7));
    EXPECT_TRUE(ctl->switch_ramp(false, 30.7));
    sent_is({"RAMP,SPAN,0.0"});
    EXPECT_TRUE(ctl->toggle_ramp(30.7));
    // The span comes last, so the ramp opens only after its amplitude and modulation are set.
    sent_is({"CURRENT,BIAS,30 mA", "CURRENT,MOD,N", "RAMP,SPAN,1.0"});
    EXPECT_EQ(view.shown, (std::vector<std::string>{"span OFF", "ramp 30", "span ON"}));
}

TEST_F(Controller, WhileLockedTheGuardsRefuseAndSendNothing) {
    // Set by hand, which holds because the worker does not poll and so does not overwrite it.
    worker->locked = true;
    struct Case {
        const char* action;
        std::function<ActionOutcome()> run;
        QString message;
    };
    const Case cases[] = {
        {"set_current", [&] { return ctl->set_current(90); }, KPXController::kCurrentLocked},
        {"set_span", [&] { return ctl->set_span(false); }, KPXController::kSpanLocked},
        {"set_ramp", [&] { return ctl->set_ramp(true, 30); }, KPXController::kRampLocked},
        {"switch_ramp", [&] { return ctl->switch_ramp(false, 30); }, KPXController::kSpanLocked},
        {"set_lock", [&] { return ctl->set_lock(30); }, QStringLiteral("Lock already engaged")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const ActionOutcome outcome = c.run();
        EXPECT_EQ(outcome.kind, ActionOutcome::Refused);
        EXPECT_EQ(outcome.message, c.message);
        sent_is({});
    }
    EXPECT_TRUE(view.shown.empty());
    // Unguarded while locked.
    ctl->set_temperature(26);
    // Unlocking has to work while locked, or the lock could never be released.
    ctl->set_unlock();
    sent_is({"TSET,26.000000", "SLAVE,UNLOCK"});
}

TEST_F(Controller, LockNeedsTheLaserAndAnAmplitude) {
    // With the laser off the lock throws, unlike the guards for an engaged lock, which return
    // Refused.
    try {
        ctl->set_lock(30);
        FAIL() << "locked with the laser off";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Laser is off!");
    }
    sent_is({});

    ctl->switch_current(true);
    // Switching the ramp off sends 0 mA; the 30 passed along is not used.
    EXPECT_EQ(ctl->set_ramp(false, 30).kind, ActionOutcome::Done);
    sent_is({"CURRENT,ON", "CURRENT,BIAS,0 mA"});
    // The amplitude goes out before the lock command, and 25.9 is cut to 25, not rounded to 26.
    EXPECT_TRUE(ctl->set_lock(25.9));
    sent_is({"CURRENT,BIAS,25 mA", "SLAVE,LOCK"});
    EXPECT_EQ(view.shown, (std::vector<std::string>{"current ON", "ramp 0", "ramp 25",
                                                    "lock requested"}));
}

TEST_F(Controller, StartAdoptsOrRestoresTheRampAmplitude) {
    struct Case {
        double read;
        bool locked;
        double remembered;
        double in_force;
        std::vector<std::string> sent;
    };
    // A reading of 25 is adopted as it is, while 0.8 is too small and 30 is remembered instead.
    // Under lock the 30 is still remembered, but 0.8 stays in force because nothing may be sent.
    const Case cases[] = {
        {25, false, 25, 25, {}},
        {0.8, false, 30, 30, {"CURRENT,BIAS,30 mA"}},
        {0.8, true, 30, 0.8, {}},  // restore refused while locked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        worker->locked = c.locked;
        // No case expects -1, so a call that failed to write the remembered amplitude would be
        // noticed.
        double remembered = -1;
        EXPECT_DOUBLE_EQ(ctl->adopt_ramp_amplitude(c.read, remembered), c.in_force);
        EXPECT_DOUBLE_EQ(remembered, c.remembered);
        sent_is(c.sent);
    }
}

}  // namespace
