// Lock losses and driver restarts are raised: a lock the driver lost (not the operator's Unlock)
// stays in a notice until acknowledged, with its time, its relock and the session's count; a
// driver that restarted during an outage is named, its old lock cleared, and its set points can
// be restored (but nothing is switched on).
#include <QPushButton>
#include <QRegularExpression>

#include "app_fixture.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/notice_bar.h"

namespace {

bool matches(const QString& text, const char* pattern) {
    return QRegularExpression(QString::fromLatin1(pattern)).match(text).hasMatch();
}

}  // namespace

TEST_F(AppFixture, LockLostByTheDriverIsRaisedUntilAcknowledged) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Locked"; }));
    EXPECT_TRUE(app->lock_notice->isHidden());

    // Lost without a relock: the lock code drops.
    driver->drop_lock(false);
    ASSERT_TRUE(wait_for([&] { return !app->lock_notice->isHidden(); }));
    EXPECT_TRUE(matches(app->lock_notice->text(),
                        R"(^Lock lost at \d\d:\d\d:\d\d \(1 loss this session\)$)"))
        << app->lock_notice->text().toStdString();
    QTest::mouseClick(app->lock_notice->acknowledge_button(), Qt::LeftButton);
    EXPECT_TRUE(app->lock_notice->isHidden());

    // Lost and relocked by the driver: only its event log tells.
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Locked"; }));
    EXPECT_TRUE(app->lock_notice->isHidden()) << "the operator's lock is no relock";
    driver->drop_lock(true);
    ASSERT_TRUE(wait_for([&] { return app->lock_notice->text().contains("relocked at"); }));
    EXPECT_TRUE(matches(app->lock_notice->text(),
                        R"(^Lock lost at \d\d:\d\d:\d\d, relocked at \d\d:\d\d:\d\d )"
                        R"(\(2 losses this session\)$)"))
        << app->lock_notice->text().toStdString();
    EXPECT_FALSE(app->lock_notice->isHidden()) << "stays until acknowledged";
    QTest::mouseClick(app->lock_notice->acknowledge_button(), Qt::LeftButton);

    // The operator's Unlock is no loss.
    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Lock"; }));
    ASSERT_TRUE(wait_reports(2));
    EXPECT_TRUE(app->lock_notice->isHidden());
    EXPECT_EQ(app->lock_losses(), 2);
}

// The driver was killed and restarted: the window reconnected and went on as if nothing happened.
TEST_F(AppFixture, DriverRestartIsRaisedItsOldLockClearedAndSetPointsRestoredOnRequest) {
    open();
    power_on();
    app->set_temperature(27);
    app->set_current(140);
    settle();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_time_series->dataCount() >= 2; }));
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_region->isVisible(); }));

    // Killed, and started again on the same port with its power-up state.
    const uint16_t port = server->port();
    server->stop();
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    test_driver = std::make_shared<KpxTestDriver>();
    driver = test_driver;
    server = std::make_unique<sim::SimServer>(driver, "127.0.0.1", port);
    server->start();

    ASSERT_TRUE(wait_for([&] { return !app->restart_notice->isHidden(); }, 3 * kWaitMs));
    EXPECT_EQ(app->restart_notice->text(),
              "The driver restarted: TEC and current are off, set points back to 25.00 °C / "
              "120.00 mA");
    EXPECT_EQ(app->graphs->pd_time_series->dataCount(), 0);
    EXPECT_FALSE(app->graphs->pd_region->isVisible());
    ASSERT_FALSE(app->restart_notice->action_button()->isHidden());
    EXPECT_EQ(app->restart_notice->action_button()->text(), "Restore set points");

    driver->clear_received();
    QTest::mouseClick(app->restart_notice->action_button(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return count_received("ISET,140.000000 mA") == 1; }));
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"TSET,27.000000", "ISET,140.000000 mA"}))
        << "switching on stays the operator's act";
    EXPECT_TRUE(app->restart_notice->isHidden());
}
