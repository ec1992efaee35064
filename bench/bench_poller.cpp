// Polls a driver (normally the simulator in its own process) with the status poller in its
// thread for a while, then prints the median cycle time and this process's CPU time per second
// of polling. Usage: bench_poller ADDRESS [SECONDS]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "core/laser/kpx_worker.h"
#include "process_stats.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_poller ADDRESS [SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
    auto device = std::make_shared<JUVDevice>(QString::fromLocal8Bit(argv[1]));
    KPXWorker worker(device, false);
    QThread thread;
    worker.moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, &worker, &KPXWorker::run);

    QElapsedTimer clock;
    std::vector<double> report_times;
    QObject::connect(&worker, &KPXWorker::got_report, &app,
                     [&] { report_times.push_back(clock.nsecsElapsed() / 1e9); });
    QObject::connect(&worker, &KPXWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);

    const double cpu_start = cpu_seconds();
    clock.start();
    thread.start();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] { worker.abort(); });
    app.exec();
    thread.wait();
    const double wall = clock.nsecsElapsed() / 1e9;
    const double cpu = cpu_seconds() - cpu_start;

    std::vector<double> cycles;
    for (size_t i = 1; i < report_times.size(); ++i) cycles.push_back(report_times[i] - report_times[i - 1]);
    std::sort(cycles.begin(), cycles.end());
    const double median = cycles.empty() ? 0 : cycles[cycles.size() / 2];
    std::printf("reports %zu in %.1f s\n", report_times.size(), wall);
    std::printf("median cycle %.2f ms (of which %.0f ms pause; exchanges %.2f ms)\n", median * 1e3,
                KPXWorker::kPause * 1e3, (median - KPXWorker::kPause) * 1e3);
    std::printf("process CPU %.3f s over %.1f s = %.2f %% of one core\n", cpu, wall, 100 * cpu / wall);
    return 0;
}
