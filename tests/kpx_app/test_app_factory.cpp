// The main window in internal mode, on the simulated driver with a simulated spectrum analyser
// (listed under its USB name by an alias file) and a simulated wavemeter, all on loopback.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>

#include "app_fixture.h"
#include "core/factory/factory_worker.h"
#include "core/laser/kpx_common.h"
#include "core/visa/resource_manager.h"
#include "gui/toolkit/utils.h"
#include "kpx_app/kpx_factory_settings.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/qnt_connect.h"
#include "log_capture.h"
#include "sim/analyser_instrument.h"
#include "sim/wavemeter_sim.h"

namespace {

class FactoryApp : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        analyser_server =
            std::make_unique<sim::SimServer>(std::make_shared<sim::SimAnalyser>(driver));
        analyser_server->start();
        wavemeter_server = std::make_unique<sim::SimServer>(std::make_shared<sim::SimWavemeter>());
        wavemeter_server->start();
        const QString aliases = settings.path("visa-aliases.txt");
        QFile f(aliases);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(
            sim::SimAnalyser::alias_file_text("127.0.0.1", analyser_server->port())));
        f.close();
        QSettings().setValue(visa::ResourceManager::kAliasSetting, aliases);
    }
    void TearDown() override {
        AppFixture::TearDown();
        analyser_server->stop();
        wavemeter_server->stop();
    }

    QString wavemeter_address() const {
        return QStringLiteral("127.0.0.1:%1").arg(wavemeter_server->port());
    }

    // Opens the window in internal mode; `wavemeter` as on the command line ("-": none).
    void open_factory(const QString& wavemeter) {
        device = connect_device();
        app = std::make_unique<KPXApp>(device, true, nullptr, false,
                                       wavemeter_chooser(wavemeter, nullptr));
        ASSERT_TRUE(wait_reports(1));
    }

    QStringList device_menu() const {
        QStringList entries;
        for (QAction* a : app->menuBar()->actions())
            if (plain(a->text()) == "Device")
                for (QAction* e : a->menu()->actions())
                    entries << (e->isSeparator() ? QStringLiteral("|") : plain(e->text()));
        return entries;
    }

    QStringList status_texts() const {
        QStringList texts;
        for (QLabel* l : app->status_labels) texts << l->text();
        return texts;
    }

    std::unique_ptr<sim::SimServer> analyser_server;
    std::unique_ptr<sim::SimServer> wavemeter_server;
};

TEST_F(FactoryApp, BuildsThePanelStartsBothWorkersAndShowsTheirResults) {
    // Edge positions well below the lock set point's range: shown as the driver holds them.
    JUVDevice(address()).cmd("SLAVE,EDGEPOS,0.24,0.15,0.28");
    open_factory(wavemeter_address());

    EXPECT_TRUE(app->windowState() & Qt::WindowMaximized);
    EXPECT_TRUE(app->windowTitle().endsWith(" - Internal Juvitek version"));
    EXPECT_EQ(device_menu(), (QStringList{"Commander", "|", "QNT Commander"}));
    const QStringList status = status_texts();
    ASSERT_EQ(status.size(), 3);
    EXPECT_EQ(status[0], device->ask("INFO").display());
    // "EagleEye " and the second field of the analyser's identity.
    EXPECT_EQ(status[1], "EagleEye SIM-FP100");
    EXPECT_TRUE(status[2].contains("QNT")) << status[2].toStdString();

    // The panel sits below the graphs and was filled from the driver at start.
    KPXFactorySettings* panel = app->factory_settings;
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(panel->qnt_box, nullptr);
    auto* scroll = app->findChild<QScrollArea*>("factory_scroll");
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget(), panel);
    EXPECT_EQ(scroll->parentWidget(), app->graphs->series_widget->parentWidget());
    EXPECT_GT(scroll->y(), app->graphs->series_widget->y());
    EXPECT_DOUBLE_EQ(panel->gain_settings->Kp->value(), device->ask_val("SLAVE,KP"));
    EXPECT_DOUBLE_EQ(panel->gain_settings->Ki->value(), device->ask_val("SLAVE,KI"));
    EXPECT_DOUBLE_EQ(panel->gain_settings->step->value(), device->ask_val("SLAVE,STEP"));
    EXPECT_EQ(panel->ramp_settings->ramp_amp->value(),
              static_cast<int>(device->ask_val("CURRENT,BIAS", "mA")));
    EXPECT_EQ(panel->ramp_settings->modulation->text(), device->ask("CURRENT,MOD").display());
    EXPECT_DOUBLE_EQ(panel->edge_position_settings->edge_pos_lock->value(), 0.24);
    EXPECT_DOUBLE_EQ(panel->edge_position_settings->edge_pos_lb->value(), 0.15);
    EXPECT_DOUBLE_EQ(panel->edge_position_settings->edge_pos_ub->value(), 0.28);

    // The analyser's scans and the wavemeter's readings reach the panel.
    EXPECT_TRUE(wait_for([&] { return !panel->eagle_eye_plot->raw_data->data()->isEmpty(); }));
    EXPECT_TRUE(panel->eagle_eye_settings->ee_connected->isChecked());
    EXPECT_TRUE(wait_for([&] { return panel->qnt_box->frequency_THz->text().endsWith(" nm (vac)"); }))
        << panel->qnt_box->frequency_THz->text().toStdString();

    // Every plot keeps a usable size and the wavelength stays whole, from the smallest screen
    // up: once the EagleEye plot was 45 px wide and the wavelength cut at 1600 x 1000.
    const QSize sizes[] = {{1280, 720}, {1600, 1000}, {1920, 1080}};
    app->setWindowState(Qt::WindowNoState);
    for (const QSize& size : sizes) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        app->resize(size);
        QTest::qWait(50);
        ASSERT_TRUE(wait_for([&] { return app->size() == size; }));
        EXPECT_GE(panel->eagle_eye_plot->width(), 300);
        EXPECT_GE(panel->qnt_box->canvas->width(), 300);
        EXPECT_GE(app->graphs->scan_widget->height(), 150);
        EXPECT_GE(app->graphs->series_widget->height(), 150);
        QLabel* wavelength = panel->qnt_box->frequency_THz;
        EXPECT_LE(wavelength->fontMetrics().horizontalAdvance(wavelength->text()),
                  wavelength->contentsRect().width())
            << wavelength->text().toStdString();
    }

    // A report carries the set point into the panel without sending it back.
    device->cmd("SLAVE,THRESH,0.70");
    EXPECT_TRUE(wait_for([&] { return std::abs(panel->ramp_settings->setpoint->value() - 0.70) < 1e-9; }));
    EXPECT_EQ(count_received("SLAVE,THRESH,0.700000"), 0);

    // Instruments that go away: their last readings are marked stale, not shown as live, and
    // the analyser's box unticks (both are reconnected in the background).
    EXPECT_TRUE(panel->qnt_box->qnt_state->isHidden());
    wavemeter_server->stop();
    analyser_server->stop();
    EXPECT_TRUE(wait_for([&] { return !panel->qnt_box->qnt_state->isHidden(); }));
    EXPECT_TRUE(panel->qnt_box->stale());
    EXPECT_TRUE(wait_for([&] { return !panel->eagle_eye_settings->ee_state->isHidden(); }));
    EXPECT_TRUE(panel->eagle_eye_plot->stale());
    EXPECT_FALSE(panel->eagle_eye_settings->ee_connected->isChecked());
    EXPECT_FALSE(panel->eagle_eye_settings->ee_status->isChecked());

    // The close stops every thread.
    app->close();
    EXPECT_TRUE(app->factory_thread->isFinished());
    EXPECT_TRUE(app->qnt_thread->isFinished());
    EXPECT_FALSE(app->polling());
    EXPECT_FALSE(app->factory_worker->ee_open());
    EXPECT_EQ(app->qnt_worker->qnt(), nullptr);
}

TEST_F(FactoryApp, WithoutInstrumentsThereIsNoWavemeterBoxAndTheAnalyserShowsUnplugged) {
    QSettings().setValue(visa::ResourceManager::kAliasSetting, QString());
    open_factory("-");
    EXPECT_EQ(status_texts().size(), 1);
    KPXFactorySettings* panel = app->factory_settings;
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->qnt_box, nullptr);
    panel->eagle_eye_settings->ee_connected->setChecked(true);
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(panel->eagle_eye_settings->ee_connected->isChecked());
    // The wavemeter's commander opens all the same, with no device.
    app->open_qnt_cmd();
    app->close();
    EXPECT_TRUE(app->factory_thread->isFinished());
}

TEST_F(FactoryApp, LockRestoresAZeroedRampFromThePanelsAmplitude) {
    open_factory("-");
    power_on();
    KPXFactorySettings* panel = app->factory_settings;
    ASSERT_NE(panel, nullptr);
    panel->ramp_settings->ramp_amp->setReading(25);
    // A report with a zero amplitude leaves the panel's value alone.
    device->cmd("CURRENT,BIAS,0 mA");
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(panel->ramp_settings->ramp_amp->value(), 25);
    driver->clear_received();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    const auto sent = actions_sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "CURRENT,BIAS,25 mA"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "SLAVE,LOCK"), sent.end());
}

// From the window's button to the driver and back, with the set point 2.5 mA above the lock
// point: the measurement once took the set point from before the lock as its start (a negative
// width) and the window refused its first current and span changes ("Cannot adjust current while
// being locked!").
TEST_F(FactoryApp, MeasureModeWidthFromTheWindowStartsAtTheHeldCurrent) {
    open_factory("-");
    // The laser on with the TEC off: the temperature stays at ambient, so the lock point stays.
    QTest::mouseClick(app->btn_current_on_off, Qt::LeftButton);
    settle();
    const double lock = driver->laser_state().lock_point_ma;
    device->cmd(QString::asprintf("ISET,%f mA", lock + 2.5));
    KPXFactorySettings* panel = app->factory_settings;
    ASSERT_TRUE(wait_for([&] { return panel->eagle_eye_settings->ee_connected->isChecked(); }));
    const LogCapture log("", log4cplus::INFO_LOG_LEVEL);
    driver->clear_received();
    QTest::mouseClick(panel->eagle_eye_settings->btn_measure_mode_width, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !panel->eagle_eye_settings->btn_measure_mode_width->isEnabled(); }));
    EXPECT_TRUE(panel->eagle_eye_settings->btn_abort_measurement->isEnabled());
    ASSERT_TRUE(wait_for([&] { return !boxes.records.isEmpty(); }, 120000));
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_TRUE(boxes.records[0].text.contains("Mode center: ")) << boxes.records[0].text.toStdString();

    const QStringList values = QApplication::clipboard()->text().split(", ");
    ASSERT_EQ(values.size(), 4) << QApplication::clipboard()->text().toStdString();
    // The simulated mode spans [lock - 1.2, lock + 0.8]; each edge is found one step outside.
    EXPECT_NEAR(values[0].toDouble(), lock - 0.2, 0.2);
    EXPECT_NEAR(values[1].toDouble(), 2.0, 0.25);
    EXPECT_EQ(log.count("Cannot adjust current while being locked!"), 0);
    EXPECT_EQ(log.count("Cannot adjust span while being locked!"), 0);
    EXPECT_EQ(count_received("SLAVE,UNLOCK,HOLD"), 1);
    EXPECT_TRUE(received_prefix("RAMP,SPAN,0.0"));
    EXPECT_TRUE(wait_for([&] { return panel->eagle_eye_settings->btn_measure_mode_width->isEnabled(); }));
    EXPECT_EQ(panel->eagle_eye_settings->measurement_state->text(), "Done");
    EXPECT_NEAR(device->ask_val("ISET", "mA"), lock, 0.05);
}

TEST_F(FactoryApp, MeasureModeWidthWithoutAnAnalyserIsRefusedAndNeverLocks) {
    QSettings().setValue(visa::ResourceManager::kAliasSetting, QString());
    open_factory("-");
    power_on();
    driver->clear_received();
    QTest::mouseClick(app->factory_settings->eagle_eye_settings->btn_measure_mode_width, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !boxes.records.isEmpty(); }));
    EXPECT_TRUE(boxes.records[0].text.contains("Requires EagleEye")) << boxes.records[0].text.toStdString();
    EXPECT_EQ(app->factory_worker->mode_width_state(), MODE_WIDTH_NONE);
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(count_received("SLAVE,LOCK"), 0);
}

// "--qnt ADDRESS" that cannot connect: said once, and the window goes on without a wavemeter
// (it used to open the network discoverer instead).
TEST_F(FactoryApp, AWavemeterAddressThatFailsLeavesTheWindowWithoutOne) {
    int discoveries = 0;
    juvui::discover_device = [&discoveries](const juvui::DiscoverRequest&) {
        ++discoveries;
        return std::shared_ptr<JUVDevice>();
    };
    const QString gone = wavemeter_address();
    wavemeter_server->stop();
    open_factory(gone);
    juvui::discover_device = nullptr;
    EXPECT_EQ(discoveries, 0);
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_TRUE(boxes.records[0].text.contains("Failed to connect to wavemeter " + gone))
        << boxes.records[0].text.toStdString();
    EXPECT_EQ(app->factory_settings->qnt_box, nullptr);
    EXPECT_EQ(app->qnt_worker->qnt(), nullptr);
}

}  // namespace
