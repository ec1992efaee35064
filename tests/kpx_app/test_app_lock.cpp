// The lock as the operator runs it: Lock -> "SLAVE,LOCK" -> Locking -> Locked with the time
// series growing and the data log writing blocks, Unlock, a relock reported by the driver's
// event log, and the poller's stop on "Unknown command".
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QListWidgetItem>
#include <QThread>
#include <cmath>

#include "app_fixture.h"
#include "gui/windows/logui.h"
#include "kpx_app/button_looks.h"
#include "kpx_app/kpx_graphs.h"

using juvui::testing::MsgboxKind;

namespace {

// Data rows of a data-log file (the header row not counted); -1 when it cannot be read.
int data_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    int rows = 0;
    for (const QByteArray& line : lines)
        if (!line.isEmpty() && !line.startsWith("time,")) ++rows;
    return rows;
}

// Counts the samples the window takes: one per report with a non-zero lock code.
struct SampleCounter {
    explicit SampleCounter(KPXApp* app) {
        QObject::connect(app, &KPXApp::report_shown, app, [this, app](const Report& r) {
            if (r.value("LOCK").toInt() != 0) ++taken;
            lock_texts << app->btn_lock->text();
        });
    }
    int taken = 0;
    QStringList lock_texts;
};

}  // namespace

TEST_F(AppFixture, LockFlowFromTheButtonsToTheDataLog) {
    open();
    QTemporaryDir& dir = tmp;
    app->data_logging->show();
    {
        juvui::testing::FileDialogScript dialog(dir.filePath("data.csv"));
        QTest::mouseClick(app->btn_log_location, Qt::LeftButton);
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_EQ(dialog.records[0].caption, "Create log file.");
        EXPECT_EQ(dialog.records[0].filter, "CSV files (*.csv)");
        EXPECT_FALSE(dialog.records[0].open);
    }
    EXPECT_EQ(app->log.filename_prefix, dir.filePath("data"));
    app->log_enabled->click();
    EXPECT_TRUE(app->log.enabled);
    EXPECT_FALSE(app->btn_log_location->isEnabled());
    EXPECT_FALSE(app->log_interval->isEnabled());
    EXPECT_EQ(app->log.interval_seconds, 3600);

    driver->clear_received();
    power_on();
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"TEC,ON", "CURRENT,ON"}));
    ASSERT_TRUE(wait_reports(1));

    SampleCounter samples(app.get());
    driver->clear_received();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    driver->set_lock_code(2);  // hold the driver in its locking phase
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"SLAVE,LOCK"}));

    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Locking"; }));
    EXPECT_EQ(app->btn_lock->styleSheet(), "background-color: #ffff00; color: #006400");
    EXPECT_TRUE(app->worker->locked);
    ASSERT_TRUE(app->t0());
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_region->isVisible(); }));
    EXPECT_EQ(count_received("SLAVE,INITIAL"), 1);

    // Bands and lines from the lock-start record.
    const TextDict initial = device->ask_dict("SLAVE,INITIAL");
    const double pd1 = initial.value("PD1").toDouble();
    const double pdl = initial.value("PDL").toDouble();
    KPXGraphs* g = app->graphs;
    EXPECT_TRUE(g->pd_region->isVisible());
    EXPECT_TRUE(g->pd_line->visible());
    EXPECT_TRUE(g->current_start_line->visible());
    const auto band = g->pd_region->region();
    const double a = normalise_pd(2 * pdl - pd1);
    const double b = normalise_pd(pd1);
    EXPECT_NEAR(band.first, std::min(a, b), 1e-9);
    EXPECT_NEAR(band.second, std::max(a, b), 1e-9);
    EXPECT_NEAR(KPXGraphs::line_value(g->pd_line), normalise_pd(pdl), 1e-9);
    EXPECT_NEAR(KPXGraphs::line_value(g->current_start_line), initial.value("KPX").toDouble(),
                1e-9);

    driver->set_lock_code(0xA);
    ASSERT_TRUE(wait_for([&] { return app->btn_lock->text() == "Locked"; }));
    EXPECT_EQ(app->btn_lock->styleSheet(), "background-color: #007a00; color: #ffffff");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(app->btn_ramp_on_off->text(), "OFF") << "a stable lock shows the ramp off";
    EXPECT_TRUE(samples.lock_texts.indexOf("Locking") < samples.lock_texts.indexOf("Locked"));

    // Samples grow; the file receives them in blocks of 10.
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= 25; }));
    EXPECT_EQ(app->log.size(), samples.taken);
    EXPECT_EQ(g->pd_time_series->dataCount(), app->log.size());
    EXPECT_EQ(g->current_time_series->dataCount(), app->log.size());
    const QString part = dir.filePath("data.0.csv");
    const int rows = data_rows(part);
    EXPECT_EQ(rows % 10, 0);
    EXPECT_GE(rows, 20);
    EXPECT_EQ(rows + app->log.backlog_counter, samples.taken);
    const QVector<double>& times = app->sample_values()[0];
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    // While locked: no second lock, and the current box sends nothing.
    driver->clear_received();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Information);
    EXPECT_EQ(boxes.records[0].title, "Lock already engaged");
    EXPECT_EQ(boxes.records[0].text, "Lock already engaged");
    const double iset = app->current->value();
    app->current->setValue(iset + 1.0);
    settle();
    ASSERT_TRUE(wait_reports(2));
    EXPECT_TRUE(actions_sent().empty());
    EXPECT_EQ(app->current->value(), iset) << "the report's set point is shown again";

    // Unlock empties the series and hides the lock's lines; the lock's end flushes the log.
    driver->clear_received();
    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"SLAVE,UNLOCK"}));
    EXPECT_EQ(g->pd_time_series->dataCount(), 0);
    EXPECT_EQ(g->current_time_series->dataCount(), 0);
    EXPECT_FALSE(g->pd_region->isVisible());
    EXPECT_FALSE(g->pd_line->visible());
    EXPECT_FALSE(g->current_start_line->visible());
    ASSERT_TRUE(wait_for([&] { return !app->was_locked; }));
    EXPECT_EQ(app->btn_lock->text(), "Lock");
    EXPECT_EQ(app->btn_lock->styleSheet(), "background-color: #dddddd; color: #006400");
    EXPECT_EQ(data_rows(part), samples.taken) << "every sample of the lock is in the file";
    EXPECT_EQ(app->log.backlog_counter, 0);

    // Switching logging off writes nothing more and frees the controls.
    app->log_enabled->click();
    EXPECT_FALSE(app->log.enabled);
    EXPECT_TRUE(app->btn_log_location->isEnabled());
    EXPECT_TRUE(boxes.records.size() == 1) << "no error box on the way";
}

TEST_F(AppFixture, UnlockWhileNotLockedStillSendsTheUnlock) {
    open();
    driver->clear_received();
    QTest::mouseClick(app->btn_unlock, Qt::LeftButton);
    settle();
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"SLAVE,UNLOCK"}));
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(AppFixture, RelockInTheEventLogRestartsTheSeriesAndKeepsPendingSamples) {
    open();
    QTemporaryDir& dir = tmp;
    app->log.filename_prefix = dir.filePath("relock");
    app->log_enabled->click();
    power_on();
    SampleCounter samples(app.get());
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(
        wait_for([&] { return app->btn_lock->text() == "Locked" && app->log.size() >= 4; }));
    const double first_t0 = *app->t0();
    // The event log takes a repeat of its newest message within 2 s for that same entry, so
    // the relock's own "Locked" must come later than that after the first one.
    QTest::qWait(2500);

    // Lost and locked again by the driver itself: the lock code never shows 0, so only the
    // event log tells the window.
    driver->drop_lock(true);
    ASSERT_TRUE(wait_for([&] {
        return !app->events->findItems("Lock lost, starting relock", Qt::MatchEndsWith).isEmpty();
    }));
    ASSERT_TRUE(wait_for([&] { return app->t0() && *app->t0() != first_t0; }));
    ASSERT_TRUE(wait_for([&] { return count_received("SLAVE,INITIAL") == 2; }));
    EXPECT_TRUE(app->graphs->pd_region->isVisible());
    EXPECT_LT(app->log.size(), samples.taken) << "the series restarted";
    // What the first lock held back went to the file before the reset: nothing is missing.
    EXPECT_EQ(data_rows(dir.filePath("relock.0.csv")), samples.taken - app->log.backlog_counter);
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(AppFixture, UnknownCommandAsksAndYesResumesPolling) {
    open();
    boxes.answer = QMessageBox::Yes;
    driver->set_fault_for("TEC,ONOFF", sim::Fault::FirmwareUpdate);
    ASSERT_TRUE(wait_for([&] { return !boxes.records.isEmpty(); }));
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Question);
    EXPECT_EQ(boxes.records[0].title, "Error");
    EXPECT_EQ(
        boxes.records[0].text,
        "Device did not respond to commands - potentially in firmware update mode. Try again?");
    driver->clear_faults();
    ASSERT_TRUE(wait_reports(2)) << "polling resumed";
    EXPECT_TRUE(app->polling());
}

TEST_F(AppFixture, UnknownCommandAnsweredNoClosesTheWindow) {
    open();
    boxes.answer = QMessageBox::No;
    driver->set_fault_for("TEC,ONOFF", sim::Fault::FirmwareUpdate);
    ASSERT_TRUE(wait_for([&] { return !app->isVisible(); }));
    EXPECT_TRUE(app->shutting_down());
    EXPECT_FALSE(app->polling());
    EXPECT_FALSE(device->connected());
}

// The state buttons keep one palette per look (for Qt's pixmap cache); they must draw every
// look, enabled and disabled, pixel for pixel as a plain button with the same style sheet,
// also when the looks change back and forth.
TEST(LookButton, DrawsEveryLookAsAPlainButtonWithItsStyleSheet) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* plain = new PushButton(QStringLiteral("Locking"), &window);
    auto* kept = new LookButton(QStringLiteral("Locking"), &window);
    for (QPushButton* button :
         {static_cast<QPushButton*>(plain), static_cast<QPushButton*>(kept)}) {
        QFont font = button->font();
        font.setPointSize(24);
        button->setFont(font);
        button->setFixedSize(240, 61);
        layout->addWidget(button);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QString looks[] = {lock_look(0).style_sheet,    lock_look(0x04).style_sheet,
                             lock_look(0x08).style_sheet, STALE_LOCK_STYLE,
                             onoff_style(true),           onoff_style(false)};
    for (int round = 0; round < 2; ++round) {
        for (const QString& look : looks) {
            for (bool enabled : {true, false}) {
                SCOPED_TRACE((look + (enabled ? " enabled" : " disabled")).toStdString());
                for (QPushButton* button :
                     {static_cast<QPushButton*>(plain), static_cast<QPushButton*>(kept)}) {
                    button->setStyleSheet(look);
                    button->setEnabled(enabled);
                }
                const QImage expected = plain->grab().toImage();
                EXPECT_EQ(kept->grab().toImage(), expected);
            }
        }
    }
}
