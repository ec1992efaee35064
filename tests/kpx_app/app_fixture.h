#pragma once
// The main window on a simulated driver served in-process on a loopback port: every message box
// is answered (and recorded), settings live in a temporary folder, and helpers wait for the
// window and tell which commands the driver received.
#include <gtest/gtest.h>

#include <QAction>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/toolkit/juvui_testing.h"
#include "kpx_app/kpx_app.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

inline constexpr int kWaitMs = 10000;

// The simulated driver, answering the modulation mode "N" that the window sends before it
// switches the ramp span on (the simulator itself takes only mode numbers), with replies that a
// test can pin for single commands.
class KpxTestDriver : public sim::SimDriver {
public:
    void set_reply(const std::string& command, const std::string& reply) {
        std::lock_guard<std::mutex> guard(replies_mutex_);
        replies_[command] = reply;
    }

protected:
    Response respond(const std::string& command) override {
        {
            std::lock_guard<std::mutex> guard(replies_mutex_);
            const auto pinned = replies_.find(command);
            if (pinned != replies_.end()) return Response::line(pinned->second);
        }
        if (command == "CURRENT,MOD,N") return Response::ok();
        return SimDriver::respond(command);
    }

private:
    std::mutex replies_mutex_;  // guards replies_
    std::map<std::string, std::string> replies_;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test_driver = std::make_shared<KpxTestDriver>();
        driver = test_driver;
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        // Internal mode opens no wavemeter and never the discoverer, unless a test says so.
        QSettings().setValue(QStringLiteral("qnt_address"), QStringLiteral("-"));
    }
    void TearDown() override {
        app.reset();
        server->stop();
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server->port()); }
    std::shared_ptr<JUVDevice> connect_device() { return std::make_shared<JUVDevice>(address()); }

    // Opens the window and waits for its first report. In internal mode without a wavemeter:
    // left to the default, the window would open the discoverer for one and wait there.
    void open(bool juv = false) {
        device = connect_device();
        app = std::make_unique<KPXApp>(device, juv, nullptr, false,
                                       [] { return std::shared_ptr<JUVDevice>(); });
        ASSERT_TRUE(wait_reports(1));
    }

    // Waits until `n` more reports have been shown.
    bool wait_reports(int n) {
        QSignalSpy spy(app.get(), &KPXApp::report_shown);
        return QTest::qWaitFor([&] { return spy.count() >= n; }, kWaitMs);
    }

    template <class Pred>
    bool wait_for(Pred pred, int ms = kWaitMs) {
        return QTest::qWaitFor(pred, ms);
    }

    // The commands received since the last clear that are not plain readings: what the
    // window's actions sent.
    std::vector<std::string> actions_sent() const {
        static const std::set<std::string> readings = {
            "SLAVE,STATUS", "TEMP",       "TEC,ONOFF",    "CURRENT,ONOFF", "ISET",
            "TSET",         "RAMP,SPAN",  "CURRENT,BIAS", "SLAVE,THRESH",  "CURRENT,MOD",
            "TEC,TEMP",     "SLAVE,SCAN", "version",      "SLAVE,EDGEPOS", "info",
            "INFO",         "CURRENT",    "CURRENT,ISET", "SLAVE,INITIAL"};
        std::vector<std::string> out;
        for (const auto& line : driver->received())
            if (!readings.count(line) && line.rfind("LOG,BACKLOG,", 0) != 0) out.push_back(line);
        return out;
    }

    // A menu entry by its text without the mnemonic's "&".
    static QString plain(const QString& text) { return QString(text).remove(QLatin1Char('&')); }

    int count_received(const std::string& command) const {
        int n = 0;
        for (const auto& line : driver->received()) n += line == command;
        return n;
    }

    bool received_prefix(const std::string& prefix) const {
        for (const auto& line : driver->received())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Waits until every action handed to the driver's owner is back in the window.
    void settle() {
        ASSERT_TRUE(wait_for([&] { return !app->actions_in_flight(); }));
    }

    // Switches TEC and current on through the window's buttons.
    void power_on() {
        QTest::mouseClick(app->btn_tec_on_off, Qt::LeftButton);
        QTest::mouseClick(app->btn_current_on_off, Qt::LeftButton);
        settle();
    }

    SettingsSandbox settings;
    QTemporaryDir tmp;  // outlives the window, which writes its data log at close
    juvui::testing::MsgboxRecorder boxes;
    std::shared_ptr<KpxTestDriver> test_driver;
    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<KPXApp> app;
};
