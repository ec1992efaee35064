// The main window's start and stop against the simulated driver: firmware check, layout in
// both modes, reading the set points, and the orderly shutdown.
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QThread>

#include "app_fixture.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/juvcmd.h"
#include "gui/windows/logui.h"
#include "kpx_app/kpx_graphs.h"
#include "paint_counter.h"

using juvui::testing::MsgboxKind;

namespace {

const QString ERROR_PREFIX = QStringLiteral("<font color=red><b>ERROR:</b></font> ");

QStringList menu_entries(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

}  // namespace

// ---- firmware check ----

struct FirmwareCase {
    const char* version;
    bool opens;
};

class FirmwareCheck : public AppFixture, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareCheck, OldFirmwareGetsTheUpdaterAndEndsNewerOpens) {
    driver->set_firmware_version(GetParam().version);
    device = connect_device();
    std::shared_ptr<JUVDevice> updated;
    int boxes_before_updater = -1;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice> d, QWidget* parent) {
        updated = d;
        boxes_before_updater = boxes.records.size();
        EXPECT_NE(parent, nullptr);
    };
    driver->clear_received();

    if (!GetParam().opens) {
        try {
            KPXApp window(device, false);
            ADD_FAILURE() << "the window opened";
        } catch (const juvui::AppExit& e) {
            EXPECT_EQ(e.status, 0);
        }
        juvui::run_firmware_updater = nullptr;
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
        EXPECT_EQ(boxes.records[0].title, "Error");
        EXPECT_EQ(boxes.records[0].text,
                  ERROR_PREFIX +
                      "Failed to connect to device<p><font color=red>Unsupported firmware "
                      "version; Please click OK and update to v1.4.3 or newer");
        EXPECT_EQ(updated, device);
        EXPECT_EQ(boxes_before_updater, 1) << "the updater runs after the box";
        QTest::qWait(600);
        EXPECT_EQ(count_received("SLAVE,STATUS"), 0) << "no poller";
        EXPECT_FALSE(received_prefix("SLAVE,EDGEPOS"));
        return;
    }
    app = std::make_unique<KPXApp>(device, false);
    juvui::run_firmware_updater = nullptr;
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(updated);
    EXPECT_TRUE(boxes.records.isEmpty());
    EXPECT_TRUE(app->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Versions, FirmwareCheck,
                         ::testing::Values(FirmwareCase{"1.4.2", false},
                                           FirmwareCase{"1.4.3", true},
                                           FirmwareCase{"1.10.0", true}));

// ---- layout ----

class Layout : public AppFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(Layout, WindowAsBuilt) {
    const bool juv = GetParam();
    open(juv);
    const QString info = device->ask("INFO").display();
    EXPECT_EQ(app->windowTitle(),
              QStringLiteral("Injection Locking Driver (0.9.4): Sim Driver KPX00042") +
                  (juv ? " - Internal Juvitek version" : ""));
    EXPECT_EQ(app->isMaximized(), juv);
    if (!juv) {
        EXPECT_EQ(app->size(), QSize(1280, 720));
    }

    QStringList groups;
    for (auto* box : app->findChildren<QGroupBox*>()) groups << box->title();
    QStringList expected_groups = {"Settings", "Locking", "Data Logging"};
    // Internal mode: the factory panel's boxes below the graphs.
    if (juv)
        expected_groups << "Gain settings" << "Ramp settings" << "Edge position settings"
                        << "Eagle Eye Settings" << "Export";
    EXPECT_EQ(groups, expected_groups);
    EXPECT_FALSE(app->data_logging->isVisible());
    EXPECT_FALSE(app->log_enabled->isChecked());
    QStringList intervals;
    for (int i = 0; i < app->log_interval->count(); ++i)
        intervals << app->log_interval->itemText(i);
    QStringList expected = {"1 hour", "4 hours", "12 hours", "Daily"};
    if (juv) expected.prepend("1 minute");
    EXPECT_EQ(intervals, expected);

    EXPECT_EQ(app->btn_lock->text(), "Lock");
    EXPECT_EQ(app->btn_lock->height(), 61);
    EXPECT_EQ(app->btn_unlock->styleSheet(), "color: #c00000;");
    EXPECT_EQ(app->temperature->suffix(), " °C");
    EXPECT_EQ(app->temperature->maximum(), 45);
    EXPECT_EQ(app->current->maximum(), 2000);
    EXPECT_EQ(app->current->singleStep(), 0.1);
    EXPECT_TRUE(app->events->isVisible());
    EXPECT_EQ(app->events->parentWidget(), app->btn_lock->parentWidget()->parentWidget());

    const auto menus = app->menuBar()->actions();
    ASSERT_EQ(menus.size(), 4);
    EXPECT_EQ(menus[0]->text(), "&File");
    EXPECT_EQ(menu_entries(menus[0]->menu()), (QStringList{"&Reset", "-", "&Close"}));
    EXPECT_EQ(menus[1]->text(), "&Device");
    const QStringList device_entries =
        juv ? QStringList{"&Commander", "-", "&QNT Commander"} : QStringList{"&Commander"};
    EXPECT_EQ(menu_entries(menus[1]->menu()), device_entries);
    EXPECT_EQ(menus[2]->text(), "&Laser");
    EXPECT_EQ(menu_entries(menus[2]->menu()),
              (QStringList{"&TEC on/off", "C&urrent on/off", "&Ramp on/off", "-", "&Lock", "U&nlock"}));
    const QList<QAction*> laser = menus[2]->menu()->actions();
    EXPECT_EQ(laser[4]->shortcut(), QKeySequence("Ctrl+L"));
    EXPECT_EQ(laser[5]->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(menus[3]->text(), "&Help");
    EXPECT_EQ(menu_entries(menus[3]->menu()),
              (QStringList{"&About", "&Firmware update", "Online &manual"}));

    ASSERT_EQ(app->status_labels.size(), 1);
    EXPECT_EQ(app->status_labels[0]->text(), info);
    EXPECT_EQ(app->status_labels[0]->contentsMargins(), QMargins(10, 5, 10, 5));

    KPXGraphs* g = app->graphs;
    EXPECT_EQ(g->lock_line->visible(), juv);
    EXPECT_TRUE(g->lock_region->isVisible());
    EXPECT_FALSE(g->pd_region->isVisible());
    EXPECT_FALSE(g->pd_line->visible());
    EXPECT_FALSE(g->current_start_line->visible());
    EXPECT_EQ(g->lock_region->band()->brush().color(), QColor(0, 0x88, 0, 0x88));
    EXPECT_EQ(g->pd_region->band()->brush().color(), QColor(0xff, 0xaa, 0, 0x44));
    EXPECT_EQ(g->pd_line->pen().dashPattern(), (QVector<qreal>{2, 2}));
    EXPECT_EQ(g->current_plot->axis(QCPAxis::atBottom)->label(), "Time (s)");
    EXPECT_EQ(g->current_plot->axis(QCPAxis::atLeft)->label(), "Current (mA)");
    EXPECT_EQ(g->scan_plot->axis(QCPAxis::atLeft)->label(), "Signal (a.u.)");
}

INSTANTIATE_TEST_SUITE_P(Modes, Layout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "internal" : "normal"; });

// The readings are repainted on their own with each report: the group behind them is not
// painted again, and opaque they show exactly what they showed transparent.
namespace {

// The group box a reading is shown in.
QWidget* enclosing_group(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* group = qobject_cast<QGroupBox*>(w)) return group;
    return nullptr;
}

}  // namespace

TEST_F(AppFixture, ReadingsRepaintAloneAndLookAsOverTheirGroup) {
    open();
    ASSERT_TRUE(wait_reports(1));
    QWidget* group = enclosing_group(app->tactual);
    ASSERT_NE(group, nullptr);
    const QList<QLabel*> readings{app->tactual, app->ramp_amplitude, app->setpoint};

    PaintCounter counter;
    group->installEventFilter(&counter);
    QApplication::processEvents();
    counter.paints = 0;
    for (QLabel* label : readings) label->setText(label->text() + QStringLiteral(" "));
    QApplication::processEvents();
    group->removeEventFilter(&counter);
    EXPECT_EQ(counter.paints, 0) << "the group box is painted again for a new reading";

    // As shown, and greyed as when the driver does not answer.
    for (const QString& style : {QString(), QStringLiteral("color: gray;")}) {
        SCOPED_TRACE(style.toStdString());
        for (QLabel* label : readings) {
            label->setStyleSheet(style);
            label->setAutoFillBackground(true);
        }
        const QImage opaque = group->grab().toImage();
        for (QLabel* label : readings) label->setAutoFillBackground(false);
        const QImage transparent = group->grab().toImage();
        EXPECT_EQ(opaque, transparent) << "the readings' background differs from the group's";
    }
}

namespace {

// Layout requests that reach a widget.
struct LayoutCounter : QObject {
    int requests = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) ++requests;
        return false;
    }
};

}  // namespace

TEST_F(AppFixture, ReadingsChangeWithoutLayingOutTheWindowUntilTheyOutgrowTheirPlace) {
    open();
    ASSERT_TRUE(wait_reports(1));
    QApplication::processEvents();
    QWidget* holder = app->tactual->parentWidget();
    const int place = holder->width();
    // A widget's layout is asked to run by an event to the widget that holds it.
    QWidget* group = enclosing_group(app->tactual);
    ASSERT_NE(group, nullptr);
    LayoutCounter counter;
    group->installEventFilter(&counter);
    app->tactual->setText(QStringLiteral("24.517 °C"));
    app->tactual->setText(QStringLiteral("24.5 °C"));
    app->setpoint->setText(QStringLiteral("0.81 a.u."));
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();  // label, holder, group
    EXPECT_EQ(counter.requests, 0) << "a new reading laid out the Settings group";

    // A reading wider than its place has the group laid out again (the Settings column then
    // gives it what room it has).
    app->tactual->setText(QString(place / 4, QLatin1Char('8')) + QStringLiteral(" °C"));
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();  // label, holder, group
    group->removeEventFilter(&counter);
    EXPECT_GT(counter.requests, 0);
    EXPECT_EQ(app->tactual->geometry(), holder->rect());
}

// ---- reading the set points ----

struct AmplitudeCase {
    const char* bias;
    std::vector<std::string> sent;
    const char* label;
    double remembered;
};

class InitialQuery : public AppFixture, public ::testing::WithParamInterface<AmplitudeCase> {};

TEST_P(InitialQuery, SmallAmplitudeIsRestoredLargerOneRemembered) {
    connect_device()->cmd(QStringLiteral("CURRENT,BIAS,%1").arg(GetParam().bias));
    connect_device()->cmd(QStringLiteral("TSET,27.5"));
    driver->clear_received();
    open();
    EXPECT_EQ(actions_sent(), GetParam().sent);
    EXPECT_EQ(app->ramp_amplitude->text(), GetParam().label);
    EXPECT_EQ(app->default_ramp_amplitude, GetParam().remembered);
    EXPECT_EQ(app->temperature->value(), 27.5);
    EXPECT_EQ(app->current->value(), 120.0);
    EXPECT_EQ(app->setpoint->text(), "0.80 a.u.");
    EXPECT_TRUE(app->tactual->text().endsWith(" °C"));
}

INSTANTIATE_TEST_SUITE_P(
    Amplitudes, InitialQuery,
    ::testing::Values(AmplitudeCase{"0.8 mA", {"CURRENT,BIAS,30 mA"}, "30 mA", 30.0},
                      AmplitudeCase{"25 mA", {}, "25 mA", 25.0}));

// ---- shutdown ----

TEST_F(AppFixture, CloseWritesPendingSamplesStopsPollingAndTouchesTheDriverNoMore) {
    open();
    QTemporaryDir& dir = tmp;
    app->log.filename_prefix = dir.filePath("close");
    app->log_enabled->click();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= 3; }));
    ASSERT_LT(app->log.backlog_counter, 10);
    app->close();
    EXPECT_TRUE(app->shutting_down());
    EXPECT_FALSE(device->connected());
    EXPECT_FALSE(app->worker->dev());
    EXPECT_FALSE(app->polling());
    EXPECT_FALSE(app->log.enabled);
    QFile file(dir.filePath("close.0.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    EXPECT_EQ(lines.first(), "time,current,signal\r");
    EXPECT_EQ(lines.size() - 2, app->log.size()) << "header and a final empty piece";

    // Reports and scans still queued reach the window after the shutdown: dropped quietly.
    driver->clear_received();
    Report late = app->worker->status_values();
    app->got_report(late);
    app->got_scan(Scan(8, -2.5f));
    app->lock_changed(true);
    app->check_log_event("relock");
    QTest::qWait(1500);
    EXPECT_TRUE(driver->received().empty());
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(AppFixture, CommanderIsOneWindowReusedAndClosedAtShutdown) {
    open();
    QAction* entry = nullptr;
    for (QAction* menu : app->menuBar()->actions())
        if (plain(menu->text()) == "Device")
            for (QAction* a : menu->menu()->actions())
                if (plain(a->text()) == "Commander") entry = a;
    ASSERT_NE(entry, nullptr);
    auto commanders = [] {
        QList<CommandWindow*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* c = qobject_cast<CommandWindow*>(w)) found << c;
        return found;
    };
    entry->trigger();
    entry->trigger();
    ASSERT_EQ(commanders().size(), 1);
    QPointer<CommandWindow> commander = commanders().first();
    EXPECT_TRUE(commander->isVisible());
    commander->close();
    entry->trigger();  // the same window comes back
    EXPECT_EQ(commanders().first(), commander.data());
    EXPECT_TRUE(commander->isVisible());

    app->close();
    QTest::qWait(50);
    EXPECT_TRUE(commander.isNull() || !commander->isVisible());
}
