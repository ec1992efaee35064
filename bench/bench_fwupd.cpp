// Upload and verify a 1 MiB image to the simulated unit over loopback TCP, with the flash
// protocol's own code. Reports our wall time next to the time the simulated unit itself spends
// erasing and programming (its paced replies), and the difference as our overhead.
//
//   bench_fwupd [repeats=5] [erase seconds per 128 KiB block=0.02] [program seconds per KiB=0.0005]
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/firmware/fwupd.h"
#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double erase_s = argc > 2 ? std::atof(argv[2]) : 0.02;
    const double write_s = argc > 3 ? std::atof(argv[3]) : 0.0005;

    auto driver = std::make_shared<sim::SimDriver>();
    driver->set_flash_timing({erase_s, write_s, 0.0});
    sim::SimServer server(driver, "127.0.0.1", 0);
    server.start();
    JUVDevice dev(QStringLiteral("127.0.0.1:%1").arg(server.port()), std::nullopt, 2.0);

    QByteArray image(1 << 20, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const uint32_t crc = fwupd::compute_crc(image);

    std::printf("1 MiB upload + verify, erase %.3f s/block, program %.4f s/KiB, %d runs\n", erase_s, write_s, repeats);
    std::printf("%8s %12s %12s %12s\n", "run", "ours [s]", "unit [s]", "overhead");
    std::vector<double> overheads;
    for (int r = 0; r < repeats; ++r) {
        const double busy_before = driver->flash_busy_seconds();
        QElapsedTimer t;
        t.start();
        const auto outcome = fwupd::run_upload(dev, QStringLiteral("UC"), image, crc, {});
        const double ours = t.nsecsElapsed() / 1e9;
        const double unit = driver->flash_busy_seconds() - busy_before;
        if (!outcome.verified) {
            std::fprintf(stderr, "upload not verified\n");
            return 1;
        }
        const double overhead = (ours - unit) / unit;
        overheads.push_back(overhead);
        std::printf("%8d %12.3f %12.3f %11.1f%%\n", r + 1, ours, unit, 100 * overhead);
    }
    std::sort(overheads.begin(), overheads.end());
    std::printf("median overhead %.1f%%\n", 100 * overheads[overheads.size() / 2]);
    server.stop();
    return 0;
}
