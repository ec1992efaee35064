// The driver's owner as the operator meets it, on a simulated driver served in-process:
//  1. latency from an action's submission in the window (Unlock) to its command reaching the
//     driver, on a link that polls all the while: median and maximum over N actions;
//  2. the window thread's longest stall (gap between ticks of a 10 ms timer) during a hang of
//     the driver of S seconds with an action every second, and what became of the actions.
//   bench_owner [N actions, default 200] [S seconds of hang, default 15]
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_testing.h"
#include "kpx_app/kpx_app.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulated driver, noting when each "SLAVE,UNLOCK" arrives.
class TimedDriver : public sim::SimDriver {
public:
    std::vector<Clock::time_point> unlocks() const {
        std::lock_guard<std::mutex> guard(times_mutex_);
        return unlocks_;
    }

protected:
    Response respond(const std::string& command) override {
        if (command == "SLAVE,UNLOCK") {
            std::lock_guard<std::mutex> guard(times_mutex_);
            unlocks_.push_back(Clock::now());
        }
        return SimDriver::respond(command);
    }

private:
    mutable std::mutex times_mutex_;  // guards unlocks_
    std::vector<Clock::time_point> unlocks_;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    const int actions = args.size() > 0 ? args[0].toInt() : 200;
    const int hang_s = args.size() > 1 ? args[1].toInt() : 15;
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek-bench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_owner"));
    juvui::testing::MsgboxRecorder boxes;  // error boxes are answered, never block

    auto driver = std::make_shared<TimedDriver>();
    sim::SimServer server(driver);
    server.start();
    auto device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    KPXApp window(device, false, nullptr, false, [] { return std::shared_ptr<JUVDevice>(); });
    int reports = 0;
    QObject::connect(&window, &KPXApp::report_shown, [&reports] { ++reports; });
    if (!wait_until([&] { return reports >= 2; }, 10000)) {
        QTextStream(stderr) << "no reports from the driver" << Qt::endl;
        return 1;
    }

    // 1. Latency on a polling link; the pauses between actions vary so that the actions meet
    //    the poll cycle at every point.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ms(5, 300);
    std::vector<double> latencies;
    for (int i = 0; i < actions; ++i) {
        const size_t before = driver->unlocks().size();
        const Clock::time_point submitted = Clock::now();
        window.set_unlock();
        if (!wait_until([&] { return driver->unlocks().size() > before; }, 5000) ||
            !wait_until([&] { return !window.actions_in_flight(); }, 5000)) {
            QTextStream(stderr) << "action " << i << " never reached the driver" << Qt::endl;
            return 1;
        }
        latencies.push_back(ms(driver->unlocks()[before] - submitted));
        wait_until([] { return false; }, pause_ms(random));
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    out << "actions on a polling link: " << actions << Qt::endl;
    out << "submission to wire: median " << QString::number(median, 'f', 2) << " ms, max "
        << QString::number(latencies.back(), 'f', 2) << " ms" << Qt::endl;

    // 2. The driver hangs; an action every second; the window's thread is watched.
    QElapsedTimer clock;
    clock.start();
    qint64 last_tick = 0;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last_tick);
        last_tick = now;
    });
    int not_sent = 0;
    QObject::connect(&window, &KPXApp::action_not_sent, [&not_sent] { ++not_sent; });
    const size_t unlocks_before = driver->unlocks().size();
    driver->set_fault(sim::Fault::Stall);
    QTimer operator_clicks;
    int clicked = 0;
    QObject::connect(&operator_clicks, &QTimer::timeout, [&] {
        ++clicked;
        window.set_unlock();
    });
    clock.restart();
    last_tick = 0;
    ticker.start(10);
    operator_clicks.start(1000);
    wait_until([] { return false; }, hang_s * 1000);
    operator_clicks.stop();
    ticker.stop();
    driver->clear_faults();
    const int reports_before = reports;
    wait_until([&] { return reports >= reports_before + 2; }, 20000);
    wait_until([] { return false; }, 1000);
    const size_t reached = driver->unlocks().size() - unlocks_before;
    out << "hang of " << hang_s << " s, " << clicked << " actions: window thread's longest stall "
        << longest << " ms; " << not_sent << " reported not sent; " << reached
        << " reached the driver (during or after the hang)" << Qt::endl;
    out << "error boxes: " << boxes.records.size() << Qt::endl;
    window.close();
    server.stop();
    return 0;
}
