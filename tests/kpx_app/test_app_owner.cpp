// The window and the driver's one owner: a hanging driver never freezes the window, an action
// that cannot start in time is dropped and said so (never carried out later), the commander's
// long time-out is its own, and the controls come back by themselves when the link does.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>
#include <QLabel>
#include <QTimer>

#include "app_fixture.h"
#include "gui/windows/juvcmd.h"

namespace {

// The longest gap between two ticks of a 10 ms timer on the window's thread.
class StallMeter {
public:
    StallMeter() {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(10);
    }
    qint64 longest_ms() const { return longest_; }

private:
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Runs the window's event loop until `done` or `ms` have passed, without sleeping in between
// (QTest's waits sleep in steps of 10 ms, which would count as stalls here).
bool spin_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || t.elapsed() >= ms) loop.quit();
    });
    check.start(2);
    if (!done()) loop.exec();
    return done();
}

}  // namespace

class OwnerFixture : public AppFixture {
protected:
    // Waits until the owner is inside an exchange that the stalled driver never answers.
    void hang_driver() {
        driver->set_fault(sim::Fault::Stall);
        driver->clear_received();
        ASSERT_TRUE(wait_for([&] { return !driver->received().empty(); }));
    }
    // A shortcut as the operator types it into the active window.
    void shortcut(Qt::Key key) {
        QApplication::setActiveWindow(app.get());
        QTest::keyClick(app.get(), key, Qt::ControlModifier);
    }
};

TEST_F(OwnerFixture, ActionOnAHangingDriverIsDroppedAndTheWindowStaysLive) {
    open();
    power_on();
    hang_driver();
    StallMeter meter;  // from the first unanswered command to the end of the hang
    QSignalSpy not_sent(app.get(), &KPXApp::action_not_sent);
    // From the keyboard: the same path as the button.
    shortcut(Qt::Key_U);
    EXPECT_TRUE(app->pending(app->btn_unlock)) << "the control shows that its action waits";
    ASSERT_TRUE(spin_until([&] { return not_sent.count() == 1; }, 5000));
    EXPECT_EQ(app->last_not_sent(), "Unlock not sent: the driver is not answering");
    EXPECT_TRUE(app->action_state->isVisible());
    EXPECT_FALSE(app->pending(app->btn_unlock));
    EXPECT_FALSE(app->link_ok());
    spin_until([] { return false; }, 2500);  // the hang goes on
    const qint64 longest = meter.longest_ms();
    driver->clear_faults();
    ASSERT_TRUE(wait_reports(3));
    EXPECT_EQ(count_received("SLAVE,UNLOCK"), 0) << "never carried out later";
    EXPECT_LT(longest, 50) << "the window's thread never waited on the driver";
    EXPECT_TRUE(app->btn_unlock->isEnabled());
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(OwnerFixture, ActionOnAnIdleLinkReachesTheDriverOnce) {
    open();
    power_on();
    settle();
    driver->clear_received();
    shortcut(Qt::Key_L);
    settle();
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(count_received("SLAVE,LOCK"), 1);
    shortcut(Qt::Key_U);
    settle();
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(count_received("SLAVE,UNLOCK"), 1);
    EXPECT_TRUE(app->last_not_sent().isEmpty());
}

TEST_F(OwnerFixture, CommanderTimeOutDoesNotDelayTheLostLink) {
    open();
    app->open_cmd();
    ASSERT_TRUE(wait_reports(1));
    QElapsedTimer since;
    driver->set_fault(sim::Fault::Stall);
    since.start();
    ASSERT_TRUE(wait_for([&] { return app->link_state->isVisible(); }, 6000));
    // One poll exchange's base time-out (1 s) after the first unanswered probe, not the
    // commander's 5 s.
    EXPECT_LT(since.elapsed(), 1500);
    driver->clear_faults();
    ASSERT_TRUE(wait_reports(2));
}

TEST_F(OwnerFixture, CommanderCommandsRunAsJobsWithTheirOwnTimeOut) {
    open();
    app->open_cmd();
    CommandWindow* window = app->commander();
    ASSERT_NE(window, nullptr);
    driver->clear_received();
    ASSERT_TRUE(window->cmd("TEC,ONOFF"));
    EXPECT_GE(count_received("TEC,ONOFF"), 1);
    // A command slower than the poll's time-out but within the commander's 5 s is answered.
    driver->set_fault_for("SLAVE,KP", sim::Fault::Stall);
    StallMeter meter;
    QElapsedTimer since;
    since.start();
    EXPECT_FALSE(window->cmd("SLAVE,KP")) << "never answered: the job's 5 s run out";
    EXPECT_GE(since.elapsed(), 4500);
    EXPECT_LT(meter.longest_ms(), 200) << "the window's loop kept turning";
    EXPECT_TRUE(app->link_ok()) << "the poll's own exchanges kept their time-out";
}

TEST_F(OwnerFixture, UnconfirmedEntryIsNeverSentAndControlsComeBack) {
    open();
    power_on();
    settle();
    QApplication::setActiveWindow(app.get());
    app->temperature->setFocus();
    app->temperature->selectAll();
    QTest::keyClicks(app->temperature, "26.5");
    driver->clear_received();
    driver->set_fault(sim::Fault::Stall);
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    QTest::qWait(2000);
    driver->clear_faults();
    ASSERT_TRUE(wait_for([&] { return app->link_ok(); }));
    ASSERT_TRUE(wait_reports(1));
    for (QWidget* w : std::initializer_list<QWidget*>{
             app->btn_tec_on_off, app->btn_current_on_off, app->btn_ramp_on_off, app->current,
             app->temperature, app->btn_lock, app->btn_unlock})
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_FALSE(received_prefix("TSET,")) << "the unconfirmed entry was sent";
    EXPECT_NE(app->temperature->text(), "26.50 °C") << "the entry was discarded";
    // Usable indeed: Unlock goes out at once.
    driver->clear_received();
    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    EXPECT_EQ(count_received("SLAVE,UNLOCK"), 1);
    EXPECT_TRUE(app->last_not_sent().isEmpty());
}
