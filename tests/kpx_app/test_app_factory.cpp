// The main window in internal mode, on the simulated driver with a simulated spectrum analyser
// (listed under its USB name by an alias file) and a simulated wavemeter, all on loopback.
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>

#include "app_fixture.h"
#include "core/factory/factory_worker.h"
#include "core/visa/resource_manager.h"
#include "kpx_app/kpx_factory_settings.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/qnt_connect.h"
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
    // Edge positions inside the panel's range (0.5 to 0.999).
    JUVDevice(address()).cmd("SLAVE,EDGEPOS,0.62,0.55,0.71");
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
    EXPECT_EQ(panel->parentWidget(), app->graphs->series_widget->parentWidget());
    EXPECT_GT(panel->y(), app->graphs->series_widget->y());
    EXPECT_DOUBLE_EQ(panel->gain_settings->Kp->value(), device->ask_val("SLAVE,KP"));
    EXPECT_DOUBLE_EQ(panel->gain_settings->Ki->value(), device->ask_val("SLAVE,KI"));
    EXPECT_DOUBLE_EQ(panel->gain_settings->step->value(), device->ask_val("SLAVE,STEP"));
    EXPECT_EQ(panel->ramp_settings->ramp_amp->value(),
              static_cast<int>(device->ask_val("CURRENT,BIAS", "mA")));
    EXPECT_EQ(panel->ramp_settings->modulation->text(), device->ask("CURRENT,MOD").display());
    const QStringList edges = device->ask("SLAVE,EDGEPOS").display().split(' ');
    ASSERT_EQ(edges.size(), 3);
    EXPECT_NEAR(panel->edge_position_settings->edge_pos_lock->value(), edges[0].toDouble(), 0.01);
    EXPECT_NEAR(panel->edge_position_settings->edge_pos_lb->value(), edges[1].toDouble(), 0.01);
    EXPECT_NEAR(panel->edge_position_settings->edge_pos_ub->value(), edges[2].toDouble(), 0.01);

    // The analyser's scans and the wavemeter's readings reach the panel.
    EXPECT_TRUE(wait_for([&] { return !panel->eagle_eye_plot->raw_data->data()->isEmpty(); }));
    EXPECT_TRUE(panel->eagle_eye_settings->ee_connected->isChecked());
    EXPECT_TRUE(wait_for([&] { return panel->qnt_box->frequency_THz->text().endsWith(" nm (vac)"); }))
        << panel->qnt_box->frequency_THz->text().toStdString();

    // A report carries the set point into the panel without sending it back.
    device->cmd("SLAVE,THRESH,0.70");
    EXPECT_TRUE(wait_for([&] { return std::abs(panel->ramp_settings->setpoint->value() - 0.70) < 1e-9; }));
    EXPECT_EQ(count_received("SLAVE,THRESH,0.700000"), 0);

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

}  // namespace
