#pragma once
// The factory worker's surroundings, all real: the simulated driver and analyser on loopback
// ports, an alias file in a sandboxed setting that lists the analyser under its USB name, the
// status poller on the driver, and a stand-in for the main window's slots.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_worker.h"
#include "core/link/juvdevice.h"
#include "core/visa/resource_manager.h"
#include "settings_sandbox.h"
#include "sim/analyser_instrument.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"
#include "thread_handoff.h"

// Does what the main window's slots do with the worker's requests: current, span and ramp are
// ignored while the poller reports the lock engaged; everything is recorded.
class WindowStandIn : public QObject {
public:
    WindowStandIn(KPXWorker* poller, FactoryWorker* worker) : poller_(poller) {
        connect(worker, &FactoryWorker::change_current, this, [this](double mA) {
            requests << QString::asprintf("current %.3f", mA);
            send_unless_locked(QString::asprintf("ISET,%f mA", mA));
        });
        connect(worker, &FactoryWorker::change_span, this, [this](bool on) {
            requests << QStringLiteral("span %1").arg(on);
            send_unless_locked(on ? "RAMP,SPAN,1.0" : "RAMP,SPAN,0.0");
        });
        connect(worker, &FactoryWorker::mode_progress, this,
                [this](bool running, const QString& state) { progress << QStringLiteral("%1 %2").arg(running).arg(state); });
        connect(worker, &FactoryWorker::change_ramp, this,
                [this](bool on) { requests << QStringLiteral("ramp %1").arg(on); });
        connect(worker, &FactoryWorker::toggle_lock, this, [this](bool lock) {
            requests << QStringLiteral("lock %1").arg(lock);
            send(lock ? "SLAVE,LOCK" : "SLAVE,UNLOCK");
        });
        connect(worker, &FactoryWorker::got_clipboard, this, [this](const QString& t) { clipboard << t; });
        connect(worker, &FactoryWorker::got_error, this, [this](const QString& t) { errors << t; });
        connect(worker, &FactoryWorker::got_info, this,
                [this](const QString& title, const QString& t) { infos << title + "|" + t; });
        connect(worker, &FactoryWorker::got_ee_data, this, [this](const EagleEyeData& r) { records << r; });
    }
    // `refused` holds the commands the window would have refused, as the driver was locked.
    QStringList requests, clipboard, errors, infos, refused, progress;
    QList<EagleEyeData> records;

private:
    void send_unless_locked(const QString& command) {
        if (poller_->locked.load())
            refused << command;
        else
            send(command);
    }
    void send(const QString& command) {
        try {
            poller_->dev()->cmd(command);
        } catch (const std::exception& e) {
            errors << QStringLiteral("window: ") + e.what();
        }
    }
    KPXWorker* poller_;
};

class FactoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        driver_server = std::make_unique<sim::SimServer>(driver);
        driver_server->start();
        analyser = std::make_shared<sim::SimAnalyser>(driver);
        analyser_server = std::make_unique<sim::SimServer>(analyser);
        analyser_server->start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(driver_server->port()));
        poller = std::make_unique<KPXWorker>(device, true);
        alias_file = settings.path("visa-aliases.txt");
        QFile f(alias_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(
            sim::SimAnalyser::alias_file_text("127.0.0.1", analyser_server->port())));
        f.close();
        list_analyser(true);
    }

    void TearDown() override {
        stop_threads();
        worker.reset();
    }

    // Whether the setting names the alias file (the analyser is "plugged in").
    void list_analyser(bool on) {
        QSettings().setValue(visa::ResourceManager::kAliasSetting, on ? alias_file : QString());
    }

    void make_worker() {
        worker = std::make_unique<FactoryWorker>(poller.get(), true);
        window = std::make_unique<WindowStandIn>(poller.get(), worker.get());
    }

    // Laser current on at `mA`, unlocked; the temperature stays at ambient with the TEC off,
    // so the lock point stays put.
    void laser_on(double mA) {
        device->cmd(QStringLiteral("CURRENT,ON"));
        device->cmd(QString::asprintf("ISET,%f mA", mA));
    }
    double lock_point() const { return driver->laser_state().lock_point_ma; }

    // Runs the poller and the worker in threads of their own, as the window does.
    void start_threads(double cycle_pause = FactoryWorker::kCyclePause) {
        worker->set_cycle_pause(cycle_pause);
        poller->moveToThread(&poller_thread);
        worker->moveToThread(&worker_thread);
        QObject::connect(&poller_thread, &QThread::started, poller.get(), &KPXWorker::run);
        QObject::connect(&worker_thread, &QThread::started, worker.get(), &FactoryWorker::run);
        poller_thread.start();
        worker_thread.start();
    }

    void stop_threads() {
        if (!worker_thread.isRunning() && !poller_thread.isRunning()) return;
        poller->abort();
        if (worker) worker->abort();
        worker_thread.quit();
        poller_thread.quit();
        EXPECT_TRUE(worker_thread.wait(10000));
        EXPECT_TRUE(poller_thread.wait(10000));
        worker_handoff.joined();
        poller_handoff.joined();
    }

    // Handles this thread's events until `done` holds or the time is up.
    static bool wait_for(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(5);
        }
        return true;
    }

    int analyser_count(const std::string& command) const {
        int n = 0;
        for (const auto& line : analyser->received()) n += line == command;
        return n;
    }

    SettingsSandbox settings;
    QString alias_file;
    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> driver_server;
    std::shared_ptr<sim::SimAnalyser> analyser;
    std::unique_ptr<sim::SimServer> analyser_server;
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<KPXWorker> poller;
    std::unique_ptr<FactoryWorker> worker;
    std::unique_ptr<WindowStandIn> window;
    QThread poller_thread, worker_thread;
    ThreadHandoff poller_handoff{poller_thread}, worker_handoff{worker_thread};
};
