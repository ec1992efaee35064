// What the operator relies on: a lost driver is shown and the controls come back by themselves,
// the window's thread never waits on the driver's link for the periodic queries, the plots
// stay empty after Unlock, a reset needs a second thought, an out-of-range current is refused,
// the data log can be shown and writes a locked run, the scan's lock band sits on the dip, and
// the window keeps its size.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QStatusBar>
#include <QThread>
#include <algorithm>
#include <iterator>

#include "app_fixture.h"
#include "gui/windows/logui.h"
#include "kpx_app/kpx_graphs.h"

using juvui::testing::MsgboxKind;

namespace {

int csv_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    int rows = 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty() && !line.startsWith("time,")) ++rows;
    return rows;
}

}  // namespace

TEST_F(AppFixture, LostDriverIsShownAndEverythingReturnsByItself) {
    open();
    EXPECT_TRUE(app->link_ok());
    EXPECT_FALSE(app->link_state->isVisible());
    EXPECT_FALSE(app->lock_link_state->isVisible());

    driver->set_fault(sim::Fault::ErrorReply);
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    EXPECT_TRUE(app->link_state->isVisible());
    EXPECT_TRUE(app->link_state->text().startsWith("Driver not answering"));
    EXPECT_TRUE(app->lock_link_state->isVisible());
    EXPECT_TRUE(app->tactual->toolTip().startsWith("Stale"));
    for (QWidget* control : std::initializer_list<QWidget*>{
             app->btn_tec_on_off, app->btn_current_on_off, app->btn_ramp_on_off, app->current,
             app->temperature, app->btn_lock, app->btn_unlock})
        EXPECT_FALSE(control->isEnabled());
    EXPECT_TRUE(boxes.records.isEmpty()) << "no error box for a lost link";

    driver->clear_faults();
    ASSERT_TRUE(wait_for([&] { return app->link_ok(); }));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(app->link_state->isVisible());
    EXPECT_FALSE(app->lock_link_state->isVisible());
    EXPECT_TRUE(app->tactual->toolTip().isEmpty());
    EXPECT_TRUE(app->btn_lock->isEnabled());
    EXPECT_TRUE(app->current->isEnabled());
}

// The event log and the edge positions were asked from the window's thread, which then waited
// behind the poller for up to two time-outs.
TEST_F(AppFixture, EventLogAndEdgeQueriesRunOffTheWindowThread) {
    QThread* backlog_thread = nullptr;
    QThread* edges_thread = nullptr;
    device = connect_device();
    app = std::make_unique<KPXApp>(device, false);
    QObject::connect(app->queries.get(), &KPXQueries::got_backlog, app->queries.get(),
                     [&](const QString&, double) { backlog_thread = QThread::currentThread(); },
                     Qt::DirectConnection);
    QObject::connect(app->queries.get(), &KPXQueries::got_edge_positions, app->queries.get(),
                     [&](const EdgePositions&) { edges_thread = QThread::currentThread(); },
                     Qt::DirectConnection);
    ASSERT_TRUE(wait_for([&] { return backlog_thread && edges_thread; }));
    EXPECT_NE(backlog_thread, app->thread());
    EXPECT_NE(edges_thread, app->thread());
    EXPECT_EQ(app->events->timer(), nullptr) << "the widget polls nothing itself";
    ASSERT_TRUE(wait_for([&] { return app->events->count() > 0; }));
    EXPECT_TRUE(app->events->item(0)->text().endsWith("Power up"));

    // Order on the wire: the version, then the edge positions.
    const auto lines = driver->received();
    const auto edge = std::find(lines.begin(), lines.end(), "SLAVE,EDGEPOS");
    ASSERT_NE(edge, lines.end());
    EXPECT_EQ(*std::prev(edge), "version");
}

// The curves were emptied at Unlock, but the next late report drew the whole lock again.
TEST_F(AppFixture, LateReportsAfterUnlockDrawNothing) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_time_series->dataCount() >= 3; }));
    Report late = app->worker->status_values();
    ASSERT_NE(late.value("LOCK").toInt(), 0);

    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    app->got_report(late);  // queued before the driver saw the unlock
    EXPECT_EQ(app->graphs->pd_time_series->dataCount(), 0);
    EXPECT_EQ(app->graphs->current_time_series->dataCount(), 0);
    EXPECT_EQ(app->log.size(), 0);

    // The next lock draws again.
    ASSERT_TRUE(wait_for([&] { return !app->worker->locked; }));
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_time_series->dataCount() >= 2; }));
}

TEST_F(AppFixture, ResetAsksFirst) {
    open();
    boxes.answer = QMessageBox::No;
    app->reset();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Question);
    EXPECT_EQ(boxes.records[0].default_button, QMessageBox::No) << "Enter must not reset";
    EXPECT_EQ(count_received("RESET"), 0);

    boxes.answer = QMessageBox::Yes;
    app->reset();
    settle();
    EXPECT_EQ(count_received("RESET"), 1);
}

// "2500" was cut to "250" while typed, and Enter sent 250 mA.
TEST_F(AppFixture, OutOfRangeCurrentIsRefusedVisiblyAndNothingIsSent) {
    open();
    QApplication::setActiveWindow(app.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    app->current->setFocus();
    ASSERT_TRUE(app->current->hasFocus());
    driver->clear_received();
    const double before = app->current->value();
    app->current->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(app->current, "2500");
    EXPECT_TRUE(app->current->findChild<QLineEdit*>()->text().startsWith("2500"));
    QTest::keyClick(app->current, Qt::Key_Return);
    settle();
    EXPECT_EQ(app->current->value(), before);
    EXPECT_TRUE(app->statusBar()->currentMessage().contains("refused"))
        << app->statusBar()->currentMessage().toStdString();
    QTest::qWait(300);
    EXPECT_FALSE(received_prefix("ISET,")) << "nothing sent";

    app->current->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(app->current, "125");
    QTest::keyClick(app->current, Qt::Key_Return);
    settle();
    ASSERT_TRUE(wait_for([&] { return received_prefix("ISET,125.000000 mA"); }));
}

TEST_F(AppFixture, DataLoggingIsShownOnRequestAndALockedRunWritesTheCsv) {
    open();
    EXPECT_FALSE(app->data_logging->isVisibleTo(app.get())) << "hidden by default";
    app.reset();

    QSettings().setValue("show_data_logging", true);
    open();
    EXPECT_TRUE(app->data_logging->isVisibleTo(app.get())) << "by the setting";
    app.reset();
    QSettings().remove("show_data_logging");

    device = connect_device();
    app = std::make_unique<KPXApp>(device, false, nullptr, true);  // --datalog
    ASSERT_TRUE(wait_reports(1));
    ASSERT_TRUE(app->data_logging->isVisibleTo(app.get()));

    const QString chosen = QDir(tmp.path()).filePath("run.csv");
    juvui::testing::FileDialogScript dialog(chosen);
    QTest::mouseClick(app->btn_log_location, Qt::LeftButton);
    app->log_enabled->setChecked(true);
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    const QString part = QDir(tmp.path()).filePath("run.0.csv");
    ASSERT_TRUE(wait_for([&] { return csv_rows(part) >= 10; }, 20000));
    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    app->close();
    QFile file(part);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    EXPECT_EQ(lines.first(), "time,current,signal\r");
    const QList<QByteArray> fields = lines.at(1).trimmed().split(',');
    ASSERT_EQ(fields.size(), 3);
    EXPECT_GT(fields[1].toDouble(), 100.0) << "the current set point in mA";
}

TEST_F(AppFixture, LockBandSitsOnTheScansDip) {
    open();
    power_on();
    // The edge positions follow the driver's dip; wait for scans and marks with the current on.
    driver->clear_received();
    ASSERT_TRUE(wait_for([&] { return count_received("SLAVE,EDGEPOS") >= 3; }));
    QTest::qWait(200);
    const auto* data = app->graphs->ramp_plot->data().data();
    double dip_x = 0;
    double dip = 2;
    for (int i = 0; i < data->size(); ++i)
        if (data->at(i)->value < dip) {
            dip = data->at(i)->value;
            dip_x = data->at(i)->key;
        }
    const auto band = app->graphs->lock_region->region();
    EXPECT_LT(band.first, band.second);
    EXPECT_NEAR(dip_x, band.second, 0.03) << "the band ends at the bottom of the dip";
    const double edge = KPXGraphs::line_value(app->graphs->lock_line);
    EXPECT_GT(edge, band.first);
    EXPECT_LT(edge, band.second);
}

TEST_F(AppFixture, MinimumSizeAndGeometryKept) {
    open();
    EXPECT_EQ(app->minimumSize(), QSize(KPXApp::MIN_WIDTH, KPXApp::MIN_HEIGHT));
    app->resize(1100, 700);
    app->move(40, 30);
    const QRect kept = app->geometry();
    app->close();
    app.reset();
    open();
    EXPECT_EQ(app->geometry().size(), kept.size());
}
