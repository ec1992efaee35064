// Polls a driver (normally the simulator in its own process) with the status poller for a
// while, then prints the median cycle time, the polling thread's CPU time (user and system)
// per cycle and this process's CPU time per second of polling.
// Usage: bench_poller ADDRESS [SECONDS] [--owner]
//   By default the poller runs its own loop in a QThread; with --owner it runs as the poll of a
//   DeviceOwner, as in the window (waiting actions are looked for between its exchanges).
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/laser/kpx_worker.h"
#include "core/link/device_owner.h"
#include "process_stats.h"

namespace {

struct ThreadCpu {
    double user = 0;
    double system = 0;
};

// The calling thread's CPU time so far.
ThreadCpu thread_cpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
            usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool owned = args.removeAll(QStringLiteral("--owner")) > 0;
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: bench_poller ADDRESS [SECONDS] [--owner]\n");
        return 2;
    }
    const double seconds = args.size() > 1 ? args[1].toDouble() : 30.0;
    auto device = std::make_shared<JUVDevice>(args[0]);
    KPXWorker worker(device, false);

    QElapsedTimer clock;
    std::vector<double> report_times;
    QObject::connect(&worker, &KPXWorker::got_report, &app,
                     [&] { report_times.push_back(clock.nsecsElapsed() / 1e9); });
    ThreadCpu poll_cpu;  // the polling thread's, taken on that thread when polling ends

    QThread thread;
    std::unique_ptr<DeviceOwner> owner;
    const double cpu_start = cpu_seconds();
    clock.start();
    if (owned) {
        owner = std::make_unique<DeviceOwner>(device);
        poll_through(*owner, worker);
        owner->start();
        QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] {
            owner->call([&](JUVDevice&) { poll_cpu = thread_cpu(); });
            app.quit();
        });
    } else {
        worker.moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, &worker, &KPXWorker::run);
        QObject::connect(
            &worker, &KPXWorker::finished, &worker, [&] { poll_cpu = thread_cpu(); },
            Qt::DirectConnection);
        QObject::connect(&worker, &KPXWorker::finished, &thread, &QThread::quit);
        QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
        thread.start();
        QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] { worker.abort(); });
    }
    app.exec();
    if (owner) owner->stop();
    thread.wait();
    const double wall = clock.nsecsElapsed() / 1e9;
    const double cpu = cpu_seconds() - cpu_start;

    std::vector<double> cycles;
    for (size_t i = 1; i < report_times.size(); ++i) cycles.push_back(report_times[i] - report_times[i - 1]);
    std::sort(cycles.begin(), cycles.end());
    const double median = cycles.empty() ? 0 : cycles[cycles.size() / 2];
    const size_t reports = std::max<size_t>(report_times.size(), 1);
    std::printf("reports %zu in %.1f s (%s)\n", report_times.size(), wall,
                owned ? "device owner" : "own thread");
    std::printf("median cycle %.2f ms (of which %.0f ms pause; exchanges %.2f ms)\n", median * 1e3,
                KPXWorker::kPause * 1e3, (median - KPXWorker::kPause) * 1e3);
    std::printf("poll thread CPU %.1f us a cycle (user %.1f, system %.1f) = %.3f %% of one core\n",
                1e6 * (poll_cpu.user + poll_cpu.system) / reports, 1e6 * poll_cpu.user / reports,
                1e6 * poll_cpu.system / reports, 100 * (poll_cpu.user + poll_cpu.system) / wall);
    std::printf("process CPU %.3f s over %.1f s = %.2f %% of one core\n", cpu, wall, 100 * cpu / wall);
    return 0;
}
