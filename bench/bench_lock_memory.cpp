// The main window's memory across lock changes: the window on a driver takes reports whose lock
// code steps through idle, locking and locked, each shown and painted at once, and the process's
// resident memory is read after 10 and after N changes (the goal: within 1 MB).
//   bench_lock_memory ADDRESS [N]
// Run it through bench/lock_memory.sh, which starts the simulator in a process of its own.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>
#include <QDateTime>
#include <QTextStream>

#include "core/laser/kpx_common.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "kpx_app/kpx_app.h"
#include "process_stats.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args[0] == QLatin1String("--help")) {
        QTextStream(stderr) << "usage: bench_lock_memory ADDRESS [CHANGES]" << Qt::endl;
        return args.isEmpty() ? 2 : 0;
    }
    const int changes = args.size() > 1 ? args[1].toInt() : 1000;
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
    QCoreApplication::setApplicationName(QStringLiteral("KPXApp"));

    auto device = std::make_shared<JUVDevice>(args[0], std::nullopt, 3.0);
    KPXApp window(device, false);
    std::optional<Report> last;
    QObject::connect(&window, &KPXApp::report_shown, [&last](const Report& r) { last = r; });
    while (!last) ui_sleep(0.001);
    window.set_t0(QDateTime::currentMSecsSinceEpoch() / 1000.0);

    // Idle, locking, locked: every step a new look of the lock button.
    const int codes[] = {0, 2, STATUS_STABLE};
    long rss_after_10 = 0;
    for (int i = 1; i <= changes; ++i) {
        Report report = *last;
        report.insert(QStringLiteral("LOCK"), codes[i % 3]);
        window.got_report(report);
        window.btn_lock->repaint();
        QApplication::processEvents();
        if (i == 10) rss_after_10 = current_rss_kib();
    }
    ui_sleep(0.5);
    const long rss_after_n = current_rss_kib();
    out << "RSS after 10 lock changes:   " << rss_after_10 << " KiB" << Qt::endl;
    out << "RSS after " << changes << " lock changes: " << rss_after_n << " KiB (+"
        << rss_after_n - rss_after_10 << " KiB)" << Qt::endl;
    window.close();
    return 0;
}
