// Bad input reaching the window: reports with values that are no numbers, a failing lock-start
// record, a driver that answers garbage or goes away, and a data-log file that cannot be
// written. None of it may crash the window or lose samples already written.
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include "app_fixture.h"
#include "juvlog/log.h"
#include "kpx_app/kpx_graphs.h"

using juvui::testing::MsgboxKind;

namespace {

int data_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    int rows = 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty() && !line.startsWith("time,")) ++rows;
    return rows;
}

struct BadReport {
    const char* name;
    const char* kpx;
    const char* pdv;
    bool with_t0;
};

}  // namespace

class BadReports : public AppFixture, public ::testing::WithParamInterface<BadReport> {};

TEST_P(BadReports, SampleIsRefusedAndTheNextReportIsHandled) {
    const BadReport& c = GetParam();
    open();
    if (c.with_t0) app->set_t0(QDateTime::currentMSecsSinceEpoch() / 1000.0 - 1);
    Report report = app->worker->status_values();
    report.insert("LOCK", 0xA);
    report.insert("KPX", QString(c.kpx));
    report.insert("PDV", QString(c.pdv));
    app->was_locked = false;
    const int before = app->log.size();

    app->got_report(report);
    EXPECT_EQ(app->log.size(), before);
    EXPECT_FALSE(app->was_locked) << "the rest of the report's handling is skipped";
    EXPECT_EQ(app->btn_lock->text(), "Locked") << "the display itself is updated";
    EXPECT_TRUE(boxes.records.isEmpty());

    if (!c.with_t0) return;
    report.insert("KPX", QStringLiteral("112.5"));
    report.insert("PDV", QStringLiteral("-2.5"));
    app->got_report(report);
    EXPECT_EQ(app->log.size(), before + 1);
    EXPECT_TRUE(app->was_locked);
    EXPECT_EQ(app->sample_values()[1].last(), 112.5);
    EXPECT_EQ(app->sample_values()[2].last(), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadReports,
                         ::testing::Values(BadReport{"CurrentNotANumber", "abc", "-2.5", true},
                                           BadReport{"VoltageEmpty", "112.5", "", true},
                                           BadReport{"VoltageWithComma", "112.5", "-2,5", true},
                                           BadReport{"NoLockStartYet", "112.5", "-2.5", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, FailingLockStartRecordHidesThePhotodiodeMarks) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_region->isVisible(); }));
    const double start_line = KPXGraphs::line_value(app->graphs->current_start_line);

    driver->set_fault_for("SLAVE,INITIAL", sim::Fault::ErrorReply);
    app->lock_changed(true);
    // The record is read by the driver's owner; the marks go once its failure is back.
    ASSERT_TRUE(wait_for([&] { return !app->graphs->pd_region->isVisible(); }));
    EXPECT_FALSE(app->graphs->pd_line->visible());
    EXPECT_TRUE(app->graphs->current_start_line->visible()) << "left as it was";
    EXPECT_EQ(KPXGraphs::line_value(app->graphs->current_start_line), start_line);
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(AppFixture, GarbageFromTheDriverIsSurvivedAndPollingRecovers) {
    open();
    driver->set_fault(sim::Fault::Garbage);
    // The poller meets the garbage, tells the window, and goes on probing through it.
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    driver->clear_received();
    ASSERT_TRUE(wait_for([&] { return count_received("SLAVE,STATUS") >= 3; }));
    EXPECT_TRUE(app->isVisible());
    driver->clear_faults();
    QSignalSpy reports(app.get(), &KPXApp::report_shown);
    ASSERT_TRUE(wait_for([&] { return reports.count() >= 2; }, 20000));
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(AppFixture, DriverThatDisappearsLeavesAWindowThatStillCloses) {
    open();
    server->stop();
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }));
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(boxes.records.isEmpty());
    app->close();
    EXPECT_FALSE(app->polling());
}

TEST_F(AppFixture, UnwritableDataLogIsReportedOnceAndKeepsEverySample) {
    open();
    QTemporaryDir& dir = tmp;
    app->log.filename_prefix = dir.filePath("data");
    app->log_enabled->click();
    app->log.interval_seconds = 0;  // every block begins a new part file
    app->log.write_backlog = 3;     // short blocks keep the test short
    // The second part cannot be created: a folder stands in its place.
    ASSERT_TRUE(QDir(dir.path()).mkdir("data.1.csv"));

    power_on();
    int taken = 0;
    QObject::connect(app.get(), &KPXApp::report_shown, app.get(),
                     [&](const Report& r) { taken += r.value("LOCK").toInt() != 0; });
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return taken >= 15; }, 30000));
    EXPECT_EQ(data_rows(dir.filePath("data.0.csv")), 3);
    ASSERT_EQ(boxes.records.size(), 1) << "one box for the whole failure";
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
    EXPECT_TRUE(boxes.records[0].text.contains("The data log file cannot be written"));
    EXPECT_TRUE(boxes.records[0].text.contains("data.1.csv"));

    // The location heals: the samples held back are written with the next block.
    ASSERT_TRUE(QDir(dir.path()).rmdir("data.1.csv"));
    const int healed_at = taken;
    ASSERT_TRUE(wait_for([&] { return taken >= healed_at + 4; }, 30000));
    int rows = 0;
    for (const QString& name : QDir(dir.path()).entryList({"data.*.csv"}, QDir::Files))
        rows += data_rows(dir.filePath(name));
    EXPECT_EQ(rows + app->log.backlog_counter, taken) << "no sample lost";
    EXPECT_GE(data_rows(dir.filePath("data.1.csv")), 12) << "the pending samples went together";
    EXPECT_EQ(boxes.records.size(), 1);
}

TEST_F(AppFixture, SwitchingLoggingOffWithUnwritableSamplesAsksBeforeDiscarding) {
    open();
    QTemporaryDir& dir = tmp;
    app->log.filename_prefix = dir.filePath("gone/data");  // the folder does not exist
    app->log_enabled->click();
    app->set_t0(QDateTime::currentMSecsSinceEpoch() / 1000.0);
    for (int i = 0; i < 3; ++i) app->append_sample(110 + i, -2.0);
    ASSERT_EQ(app->log.backlog_counter, 3);

    boxes.answer = QMessageBox::No;
    app->log_enabled->click();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Question);
    EXPECT_TRUE(boxes.records[0].text.contains("3 samples could not be written"));
    EXPECT_TRUE(app->log_enabled->isChecked()) << "logging stays on, the samples stay pending";
    EXPECT_TRUE(app->log.enabled);
    EXPECT_EQ(app->log.backlog_counter, 3);

    ASSERT_TRUE(QDir(dir.path()).mkdir("gone"));
    app->log_enabled->click();
    EXPECT_FALSE(app->log.enabled);
    EXPECT_EQ(data_rows(dir.filePath("gone/data.0.csv")), 3);
    EXPECT_EQ(boxes.records.size(), 1);
}

namespace {

// Counts the ERROR entries of one logger.
class ErrorCount : public log4cplus::Appender {
public:
    int errors = 0;
    ~ErrorCount() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        if (event.getLogLevel() >= log4cplus::ERROR_LOG_LEVEL) ++errors;
    }
};

}  // namespace

// A lock code without lock bits before the first lock wrote an error and a traceback with
// every report, four times a second.
TEST_F(AppFixture, ARepeatingReportFailureIsLoggedOncePerEpisode) {
    open();
    auto* count = new ErrorCount;
    log4cplus::SharedAppenderPtr appender(count);
    log4cplus::Logger logger = juvlog::get("kpx_app.kpx_app_status");
    logger.addAppender(appender);
    Report report = app->worker->status_values();
    report.insert("LOCK", 0x1);  // no lock edge: no start time
    for (int i = 0; i < 5; ++i) app->got_report(report);
    const int first_episode = count->errors;
    EXPECT_GT(first_episode, 0);
    for (int i = 0; i < 5; ++i) app->got_report(report);
    EXPECT_EQ(count->errors, first_episode) << "quiet while the episode lasts";

    Report fine = report;
    fine.insert("LOCK", 0);
    app->got_report(fine);  // the episode ends
    app->got_report(report);
    EXPECT_EQ(count->errors, 2 * first_episode) << "a new episode is logged again";
    logger.removeAppender(appender);
}
