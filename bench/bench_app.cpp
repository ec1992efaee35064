// The main window's costs on a driver: time to the window and to the first report shown, CPU of
// the whole process (GUI thread, poller thread, event log) while polling unlocked and while
// locked, while locked with the window minimised (no redraws), and peak memory.
//   bench_app ADDRESS [SECONDS per phase]
// Run it through bench/app_cpu.sh, which starts the simulator in a process of its own.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>

#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"
#include "process_stats.h"

namespace {

struct Phase {
    double cpu_percent;
    int reports;
    int replots;  // of both canvases
};

int replots(const KPXApp& window) {
    return window.graphs->scan_widget->replots() + window.graphs->series_widget->replots();
}

// Runs the event loop for `seconds` and measures the process's CPU share meanwhile.
Phase measure(KPXApp& window, double seconds) {
    int reports = 0;
    auto c = QObject::connect(&window, &KPXApp::report_shown, [&reports] { ++reports; });
    QElapsedTimer wall;
    wall.start();
    const int replots0 = replots(window);
    const double cpu0 = cpu_seconds();
    ui_sleep(seconds);
    const double cpu = cpu_seconds() - cpu0;
    QObject::disconnect(c);
    return {100.0 * cpu / (wall.nsecsElapsed() / 1e9), reports, replots(window) - replots0};
}

void print(QTextStream& out, const char* name, const Phase& phase, double seconds) {
    out << name << phase.cpu_percent << " % of a core over " << seconds << " s, " << phase.reports
        << " reports, " << phase.replots << " redraws" << Qt::endl;
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer since_main;
    since_main.start();
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        QTextStream(stderr) << "usage: bench_app ADDRESS [SECONDS]" << Qt::endl;
        return 2;
    }
    const double seconds = args.size() > 1 ? args[1].toDouble() : 30.0;
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
    QCoreApplication::setApplicationName(QStringLiteral("KPXApp"));

    auto device = std::make_shared<JUVDevice>(args[0], std::nullopt, 3.0);
    qint64 first_report_ns = -1;
    qint64 first_report_epoch_ms = -1;
    KPXApp window(device, false);
    const qint64 window_ns = since_main.nsecsElapsed();
    QObject::connect(&window, &KPXApp::report_shown, [&] {
        if (first_report_ns >= 0) return;
        first_report_ns = since_main.nsecsElapsed();
        first_report_epoch_ms = QDateTime::currentMSecsSinceEpoch();
    });
    while (first_report_ns < 0) ui_sleep(0.001);

    out << "window shown (from main):       " << window_ns / 1e6 << " ms" << Qt::endl;
    out << "first report shown (from main): " << first_report_ns / 1e6 << " ms" << Qt::endl;
    out << "first report shown at epoch ms: " << first_report_epoch_ms << Qt::endl;

    const Phase unlocked = measure(window, seconds);
    print(out, "polling unlocked: ", unlocked, seconds);

    if (window.btn_tec_on_off->text() != QLatin1String("ON")) window.toggle_tec();
    if (window.btn_current_on_off->text() != QLatin1String("ON")) window.toggle_current();
    window.set_lock();
    ui_sleep(2.0);  // locking, then locked
    const Phase locked = measure(window, seconds);
    print(out, "polling locked:   ", locked, seconds);
    out << "lock button \"" << window.btn_lock->text() << "\"" << Qt::endl;

    // Locked, the window minimised: samples are still taken and logged, nothing is drawn.
    window.showMinimized();
    const Phase minimised = measure(window, seconds);
    print(out, "locked minimised: ", minimised, seconds);
    window.showNormal();
    ui_sleep(0.5);
    out << "peak RSS: " << peak_rss_kib() / 1024.0 << " MiB" << Qt::endl;
    window.close();
    return 0;
}
