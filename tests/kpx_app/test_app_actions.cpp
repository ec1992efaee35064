// The operator's actions through the window's widgets and menus, checked against what the
// simulated driver received; the scan export and the event log as the window shows them.
#include <log4cplus/hierarchy.h>

#include <QFile>
#include <QMenuBar>
#include <QTemporaryDir>

#include <QUrl>

#include "app_fixture.h"
#include "gui/windows/logui.h"
#include "juvlog/configuration.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_graphs.h"

using juvui::testing::FileDialogScript;
using juvui::testing::MsgboxKind;

namespace {

// Error boxes are compared as whole rich text, so a case's error string holds just the part after
// this prefix.
const QString ERROR_PREFIX = QStringLiteral("<font color=red><b>ERROR:</b></font> ");

enum class Button { Tec, Current, Ramp };

// The parameter tables are built before a window exists, so they name a button by enum and this
// turns the name into the widget once `open()` has made the window. The switch has no default; a
// new enumerator needs a case here, or the tests would click on a null pointer.
PushButton* button_of(KPXApp& app, Button which) {
    switch (which) {
        case Button::Tec:
            return app.btn_tec_on_off;
        case Button::Current:
            return app.btn_current_on_off;
        case Button::Ramp:
            return app.btn_ramp_on_off;
    }
    return nullptr;
}

// `sent` is the exact, ordered list that `actions_sent()` must return after one click. Plain
// readings are filtered out there, so the list holds just the commands that change something, and
// a repeated or reordered command fails the test.
struct ToggleCase {
    const char* name;
    std::vector<const char*> setup;  // sent before the window opens
    Button button;
    std::vector<std::string> sent;
    const char* look;  // "ON" or "OFF"
};

}  // namespace

class Toggles : public AppFixture, public ::testing::WithParamInterface<ToggleCase> {};

// The starting state is prepared over a separate connection before the window opens, so the
// window's first report already shows it and the click toggles away from it.
TEST_P(Toggles, ButtonSendsItsCommandsAndShowsTheNewState) {
    const ToggleCase& c = GetParam();
    auto setup = connect_device();
    for (const char* command : c.setup) setup->cmd(command);
    open();
    // Both the setup commands and the window's own start-up traffic have been received by now;
    // without this they would be counted as sent by the click.
    driver->clear_received();
    QTest::mouseClick(button_of(*app, c.button), Qt::LeftButton);
    // The click merely hands the work to the driver's owner, so the received commands are complete
    // only when no action is in flight any more.
    settle();
    EXPECT_EQ(actions_sent(), c.sent);
    // The reports that follow agree with the action.
    ASSERT_TRUE(wait_reports(2));
    PushButton* button = button_of(*app, c.button);
    EXPECT_EQ(button->text(), c.look);
    // The style sheet is matched as one string, spacing included. `look` is wrapped in a QString
    // so that the contents are compared and not two char pointers.
    EXPECT_EQ(button->styleSheet(), QStringLiteral("background-color: ") +
                                        (QString(c.look) == "ON" ? "#00ff00" : "#ff1000") +
                                        QStringLiteral("; color: #000000"));
    EXPECT_TRUE(boxes.records.isEmpty());
}

// A span of 0.04 counts as off, so that click switches the ramp on with the three commands in this
// order: amplitude, modulation, span. With 30.7 mA set beforehand the amplitude goes out as 30 mA,
// cut to whole milliamperes and not rounded to 31.
INSTANTIATE_TEST_SUITE_P(
    Actions, Toggles,
    ::testing::Values(
        ToggleCase{"TecOn", {}, Button::Tec, {"TEC,ON"}, "ON"},
        ToggleCase{"TecOff", {"TEC,ON"}, Button::Tec, {"TEC,OFF"}, "OFF"},
        ToggleCase{"CurrentOn", {}, Button::Current, {"CURRENT,ON"}, "ON"},
        ToggleCase{"CurrentOff", {"CURRENT,ON"}, Button::Current, {"CURRENT,OFF"}, "OFF"},
        ToggleCase{"RampOff", {"RAMP,SPAN,1.0"}, Button::Ramp, {"RAMP,SPAN,0.0"}, "OFF"},
        ToggleCase{"RampOnFromSmallSpan",
                   {"RAMP,SPAN,0.04"},
                   Button::Ramp,
                   {"CURRENT,BIAS,30 mA", "CURRENT,MOD,N", "RAMP,SPAN,1.0"},
                   "ON"},
        ToggleCase{"RampOnRemembersCutAmplitude",
                   {"CURRENT,BIAS,30.7 mA", "RAMP,SPAN,0.0"},
                   Button::Ramp,
                   {"CURRENT,BIAS,30 mA", "CURRENT,MOD,N", "RAMP,SPAN,1.0"},
                   "ON"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lock blocks the current and the ramp but not the temperature set point. The lock code is
// changed in the simulator itself, so the window learns of it through its worker; both changes are
// waited for before the next edit, which would otherwise be judged by the old state.
TEST_F(AppFixture, TemperatureEditSendsTheSetPointEvenWhileLocked) {
    open();
    driver->set_lock_code(0xA);
    ASSERT_TRUE(wait_for([&] { return bool(app->worker->locked); }));
    driver->clear_received();
    app->temperature->setValue(26.5);
    settle();
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"TSET,26.500000"}));
    driver->clear_received();
    app->current->setValue(123.45);
    settle();
    // `actions_sent()` leaves out readings, so the window may still query the driver; what must
    // not appear is a command that sets something.
    EXPECT_TRUE(actions_sent().empty());
    // Span and ramp are refused while locked; the span is still read.
    QTest::mouseClick(app->btn_ramp_on_off, Qt::LeftButton);
    settle();
    EXPECT_TRUE(actions_sent().empty());
    driver->set_lock_code(0);
    ASSERT_TRUE(wait_for([&] { return !app->worker->locked; }));
    driver->clear_received();
    // The value refused under the lock is entered again and now goes out, with six decimals and
    // its unit.
    app->current->setValue(123.45);
    settle();
    EXPECT_EQ(actions_sent(), (std::vector<std::string>{"ISET,123.450000 mA"}));
}

// ---- before the lock ----

struct LockCase {
    const char* name;
    bool current_on;
    const char* bias;  // set after the window has read its set points
    std::vector<std::string> sent;
    const char* error;  // error box text, or empty
};

class LockPreparation : public AppFixture, public ::testing::WithParamInterface<LockCase> {};

// The second connection changes the amplitude after the window has read its set points, so the
// window still remembers 30 mA while the driver holds the case's value. At 0 mA the remembered 30
// mA must be sent before the lock; 0.4 mA would be cut to 0 as a whole number, yet it counts as a
// ramp and is left alone. With the laser off nothing is sent at all.
TEST_P(LockPreparation, LaserAndRampAreCheckedBeforeTheLock) {
    const LockCase& c = GetParam();
    open();
    auto other = connect_device();
    if (c.current_on) other->cmd("CURRENT,ON");
    other->cmd(QStringLiteral("CURRENT,BIAS,%1").arg(c.bias));
    driver->clear_received();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    EXPECT_EQ(actions_sent(), c.sent);
    // An empty string stands for "no box expected", so its first character decides which branch
    // applies.
    if (*c.error) {
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
        EXPECT_EQ(boxes.records[0].text, ERROR_PREFIX + c.error);
        EXPECT_EQ(boxes.records[0].parent, app.get());
    } else {
        EXPECT_TRUE(boxes.records.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockPreparation,
    ::testing::Values(
        LockCase{"LaserOff",
                 false,
                 "30 mA",
                 {},
                 "Could not lock: Laser is off! Switch the current on first."},
        LockCase{"ZeroRampRestored", true, "0 mA", {"CURRENT,BIAS,30 mA", "SLAVE,LOCK"}, ""},
        LockCase{"SmallRampKept", true, "0.4 mA", {"SLAVE,LOCK"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- scan export ----

TEST_F(AppFixture, ScanExportWritesTheScanShown) {
    // The fields are lock position, lower edge and upper edge, in that order. They are pinned
    // before the window opens so that its first request already gets them.
    test_driver->set_reply("SLAVE,EDGEPOS", "0.58 0.55 0.60");
    open();
    ASSERT_TRUE(wait_for([&] { return app->graphs->ramp_plot->dataCount() == 1000; }));
    // The lock band from the driver's edge positions (asked on the query thread).
    ASSERT_TRUE(wait_for([&] { return KPXGraphs::line_value(app->graphs->lock_line) == 0.58; }));
    EXPECT_NEAR(app->graphs->lock_region->region().first, 0.55, 1e-9);
    EXPECT_NEAR(app->graphs->lock_region->region().second, 0.60, 1e-9);
    EXPECT_NEAR(KPXGraphs::line_value(app->graphs->lock_line), 0.58, 1e-9);

    QTemporaryDir& dir = tmp;
    {
        // Each scripted dialog lives in a block of its own, which keeps its answer and its records
        // apart from those of the next export.
        FileDialogScript dialog(dir.filePath("scan.csv"));
        ASSERT_EQ(app->graphs->export_span(), dir.filePath("scan.csv"));
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_EQ(dialog.records[0].caption, "Export CSV");
        EXPECT_EQ(dialog.records[0].filter, "*.csv");
        EXPECT_FALSE(dialog.records[0].open);
    }
    QFile file(dir.filePath("scan.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // One line per sample and no heading: 1000 lines, each ended by a newline, split into 1001
    // pieces.
    ASSERT_EQ(lines.size(), 1001);  // the last piece is empty
    EXPECT_TRUE(lines[0].startsWith("0.0000,"));
    // The first column is the sample's index divided by the number of samples: 250 / 1000 gives
    // 0.2500.
    EXPECT_TRUE(lines[250].startsWith("0.2500,"));
    for (int i : {0, 500, 999}) {
        const double y = lines[i].split(',')[1].trimmed().toDouble();
        EXPECT_GE(y, 0.0);
        EXPECT_LE(y, 1.0);
    }

    {
        // An empty path is what a cancelled dialog returns; the export must then report that
        // nothing was written.
        FileDialogScript cancel{QString()};
        EXPECT_FALSE(app->graphs->export_span());
    }
    {
        FileDialogScript bad(dir.filePath("missing/scan.csv"));
        EXPECT_FALSE(app->graphs->export_span());
        // The count covers the whole test, so it also shows that neither the successful export nor
        // the cancelled one raised a box.
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_TRUE(boxes.records[0].text.contains("Cannot write"))
            << boxes.records[0].text.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("missing/scan.csv")));
    }
}

// ---- event log ----

TEST_F(AppFixture, EventLogShowsColouredEntriesOnce) {
    open();
    driver->push_event(3, "Diode temperature high");
    driver->push_event(0, "Operator note");
    driver->push_event(1, "Lock started");
    // An entry's text has other fields before the message, separated by four spaces, so the search
    // matches the end of the text.
    auto find = [&](const QString& text) {
        return app->events->findItems(text, Qt::MatchEndsWith);
    };
    ASSERT_TRUE(wait_for([&] { return !find("Lock started").isEmpty(); }));
    EXPECT_EQ(find("Diode temperature high").first()->background().color(), QColor("#f80"));
    // Level 0 entries keep the list's normal background: no brush is set, which is different from
    // a white one.
    EXPECT_EQ(find("Operator note").first()->background().style(), Qt::NoBrush);
    EXPECT_EQ(find("Lock started").first()->background().color(), QColor("#4af"));
    // This entry is not pushed by the test; it checks that what was in the log beforehand is also
    // shown once.
    EXPECT_EQ(find("Power up").size(), 1);
    // Later polls fetch the newest entry again and recognise it. The window asks for the next
    // backlog only once the one before is shown: a second request means a later fetch is in.
    driver->clear_received();
    ASSERT_TRUE(wait_for([&] {
        int fetches = 0;
        for (const auto& line : driver->received()) fetches += line.rfind("LOG,BACKLOG,", 0) == 0;
        return fetches >= 2;
    }));
    // Lets anything still queued for the window reach the list before duplicates are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(find("Diode temperature high").size(), 1);
    EXPECT_EQ(find("Lock started").size(), 1);
    // Taking the text from the second field onward leaves the bare message; the newest entry must
    // be the last row.
    EXPECT_EQ(app->events->item(app->events->count() - 1)->text().section("    ", 1),
              "Lock started");
}

// ---- menus ----

TEST_F(AppFixture, ResetAndReconnectionReadTheSetPointsAgain) {
    open();
    // The entry is found by position, so its text is checked before it is triggered; a rearranged
    // menu then fails here instead of running some other action.
    QAction* reset = app->menuBar()->actions()[0]->menu()->actions()[0];
    ASSERT_EQ(plain(reset->text()), "Reset");
    driver->clear_received();
    // The answer has to be in place before the trigger, because the question is asked while the
    // reset action runs.
    boxes.answer = QMessageBox::Yes;  // the reset is confirmed
    reset->trigger();
    settle();
    EXPECT_EQ(count_received("RESET"), 1);
    // The driver drops the TCP link on reset; the poller reconnects and reports again.
    QSignalSpy reports(app.get(), &KPXApp::report_shown);
    // Reconnecting takes longer than an ordinary report, hence 30 seconds in place of the usual
    // 10.
    ASSERT_TRUE(wait_for([&] { return reports.count() >= 2; }, 30000));
    EXPECT_EQ(boxes.records.size(), 1) << "only the question before the reset";
    // After a reconnection the set points are read again.
    driver->clear_received();
    // The signal is emitted by hand, so the window's reaction is tested without dropping the link
    // again.
    Q_EMIT app->worker->reconnected();
    ASSERT_TRUE(wait_for([&] { return count_received("CURRENT,ISET") == 1; }));
    QTest::qWait(300);
    // The wait above ends at the first reading; the extra 300 ms give a second, unwanted one time
    // to arrive.
    EXPECT_EQ(count_received("CURRENT,ISET"), 1);
}

TEST_F(AppFixture, AboutBoxListsTheDriverAndTheLogFolder) {
    // The log folder as an installed program's start-up sets it.
    QTemporaryDir state;
    const QString folder = state.filePath("kpx-suite/logs");
    // The log folder and the logger configuration belong to the process and not to the window, so
    // they are set before it opens and undone below.
    juvlog::set_log_folder(folder);
    juvlog::apply_production();
    open();
    app->menuBar()->actions().last()->menu()->actions()[0]->trigger();  // Help -> About
    ASSERT_TRUE(wait_for([&] { return boxes.records.size() == 1; }));
    // Restored before the temporary folder goes out of scope, so that later tests in this process
    // do not log into a deleted folder.
    juvlog::set_log_folder(QString());
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    EXPECT_EQ(boxes.records[0].title, "About");
    EXPECT_TRUE(boxes.records[0].text.contains("Injection Locking Driver v" + APP_VER));
    EXPECT_TRUE(boxes.records[0].text.contains("Serial: KPX00042"));
    EXPECT_TRUE(boxes.records[0].text.contains("UC: v1.4.3"));
    EXPECT_TRUE(boxes.records[0].text.contains("Log folder: " + folder))
        << boxes.records[0].text.toStdString();
}

// "Online manual" without a browser did nothing.
TEST_F(AppFixture, OnlineManualOpensTheBrowserOrShowsTheAddressToCopy) {
    open();
    QAction* manual = nullptr;
    for (QAction* action : app->menuBar()->actions().last()->menu()->actions())
        if (plain(action->text()) == "Online manual") manual = action;
    ASSERT_TRUE(manual);
    // Both outcomes run in the same window, so the recorded boxes are cleared at the start of each
    // pass.
    for (const bool browser : {true, false}) {
        SCOPED_TRACE(browser ? "browser" : "no browser");
        boxes.records.clear();
        QUrl opened;
        // The opener captures locals of this pass by reference and must not outlive it; the
        // previous one is put back straight after the trigger.
        const auto previous = juvui::testing::set_url_opener([&](const QUrl& url) {
            opened = url;
            return browser;
        });
        manual->trigger();
        juvui::testing::set_url_opener(previous);
        EXPECT_TRUE(opened.toString().endsWith("/support/manuals"));
        if (browser) {
            EXPECT_TRUE(boxes.records.isEmpty());
        } else {
            ASSERT_EQ(boxes.records.size(), 1);
            EXPECT_TRUE(boxes.records[0].text.contains(opened.toString()))
                << boxes.records[0].text.toStdString();
        }
    }
}

// ---- scan and lock marks ----

struct ScanCase {
    const char* name;
    Scan scan;
    QVector<double> x;
    QVector<double> y;
};

class ScanDisplay : public AppFixture, public ::testing::WithParamInterface<ScanCase> {};

// The scan is handed directly to the window and the plot is read without running the event loop in
// between, so a scan polled from the driver cannot replace it before the check.
TEST_P(ScanDisplay, SamplesSpreadOverTheRampAndNormalised) {
    open();
    app->got_scan(GetParam().scan);
    const auto* data = app->graphs->ramp_plot->data().data();
    ASSERT_EQ(data->size(), GetParam().x.size());
    for (int i = 0; i < data->size(); ++i) {
        EXPECT_DOUBLE_EQ(data->at(i)->key, GetParam().x[i]);
        EXPECT_NEAR(data->at(i)->value, GetParam().y[i], 1e-6);
    }
}

// Positions are index / count, so four samples end at 0.75 and not at 1. Heights use a fixed range
// of 5: with a negative mean the result is 1 + v / 5 (-1 gives 0.8), with a positive mean v / 5 (2
// gives 0.4). Values are not clipped, as -0.5 becoming -0.1 shows, and an empty scan gives an
// empty plot.
INSTANTIATE_TEST_SUITE_P(
    Scans, ScanDisplay,
    ::testing::Values(
        ScanCase{"NegativeVolts", {-5.f, -2.5f, 0.f, -1.f}, {0, 0.25, 0.5, 0.75}, {0, 0.5, 1, 0.8}},
        ScanCase{"PositiveMean", {1.f, 2.f, -0.5f}, {0, 1.0 / 3, 2.0 / 3}, {0.2, 0.4, -0.1}},
        ScanCase{"Empty", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, OlderFirmwareIsNeverAskedForEdgePositions) {
    open();
    test_driver->set_reply("version", "UC: 1.4.2, DISP: 1.0.0");
    // Replies already on their way may still carry the driver's positions: wait for a
    // "version" sent after the change.
    driver->clear_received();
    // Delivering a scan makes the window look up the marks; the four equal samples have no meaning
    // of their own.
    app->got_scan(Scan(4, -1.f));
    ASSERT_TRUE(wait_for([&] {
        return count_received("version") >= 2 &&
               KPXGraphs::line_value(app->graphs->lock_line) == 0.5;
    }));
    EXPECT_FALSE(received_prefix("SLAVE,EDGEPOS"));
    EXPECT_EQ(app->graphs->lock_region->region(), qMakePair(0.55, 0.6));

    test_driver->set_reply("version", "UC: 1.4.3, DISP: 1.0.0");
    test_driver->set_reply("SLAVE,EDGEPOS", "0.30 0.25 0.35");
    app->got_scan(Scan(4, -1.f));
    ASSERT_TRUE(
        wait_for([&] { return KPXGraphs::line_value(app->graphs->lock_line) == 0.30; }));
    EXPECT_EQ(app->graphs->lock_region->region(), qMakePair(0.25, 0.35));

    // A reply that is no edge positions leaves the marks where they were.
    test_driver->set_reply("SLAVE,EDGEPOS", "0.30 x");
    // Seeing a second request shows that the window went on after the malformed reply; the short
    // wait then lets a wrong update show itself.
    driver->clear_received();
    app->got_scan(Scan(4, -1.f));
    ASSERT_TRUE(wait_for([&] { return count_received("SLAVE,EDGEPOS") >= 2; }));
    QTest::qWait(200);
    EXPECT_EQ(app->graphs->lock_region->region(), qMakePair(0.25, 0.35));
}

struct BandCase {
    const char* initial;
    std::pair<double, double> band;
    double line;
};

class PhotodiodeBand : public AppFixture, public ::testing::WithParamInterface<BandCase> {};

// Levels use the scan's scale, 1 + v / 5. In the first record PDL -1.0 puts the line at 0.8 and
// PD1 -2.0 gives 0.6; mirrored about 0.8 that is 1.0, so the band is 0.6 to 1.0. In the second,
// PD1 -3.0 gives 0.4, whose mirror image 1.2 would lie above 1, and the expected band is 0.2 to
// 0.4, with the start value as its upper edge.
TEST_P(PhotodiodeBand, BandMirrorsTheStartValueAboutTheLockLevel) {
    open();
    test_driver->set_reply("SLAVE,INITIAL", GetParam().initial);
    // The window is told of a lock that the simulator has not made, so the record has to be pinned
    // first: this call is what gets it read.
    app->lock_changed(true);
    // The record is read by the driver's owner; the band follows once it is back.
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_region->isVisible(); }));
    const auto band = app->graphs->pd_region->region();
    EXPECT_NEAR(band.first, GetParam().band.first, 1e-9);
    EXPECT_NEAR(band.second, GetParam().band.second, 1e-9);
    EXPECT_NEAR(KPXGraphs::line_value(app->graphs->pd_line), GetParam().line, 1e-9);
    // The KPX field of the record, 110.0 in both cases, marks the starting current and is not
    // rescaled.
    EXPECT_NEAR(KPXGraphs::line_value(app->graphs->current_start_line), 110.0, 1e-9);
    EXPECT_TRUE(app->graphs->pd_region->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Records, PhotodiodeBand,
                         ::testing::Values(BandCase{"PD1:-2.0,PDL:-1.0,KPX:110.0", {0.6, 1.0}, 0.8},
                                           BandCase{
                                               "PD1:-3.0,PDL:-1.0,KPX:110.0", {0.2, 0.4}, 0.8}));
