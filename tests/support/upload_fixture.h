#pragma once
// A simulated driver with fast flash timing, served over loopback TCP or a pseudo-terminal,
// and one device link to it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <memory>

#include "core/firmware/fwupd.h"
#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_serial.h"
#include "sim/sim_server.h"

namespace fwtest {

enum class Via { Tcp, Pty };

// An image of `size` bytes that carries its version in its header, as the simulated unit reads it.
inline QByteArray image(int size, const QByteArray& version = "1.5.0") {
    QByteArray data = "VERSION=" + version + "\n";
    data.reserve(size);
    for (int i = data.size(); i < size; ++i) data.append(static_cast<char>((i * 7 + i / 251) & 0xff));
    return data.left(size);
}

class SimUnit {
public:
    explicit SimUnit(Via via = Via::Tcp, double restart_s = 0.2) {
        driver = std::make_shared<sim::SimDriver>();
        driver->set_flash_timing({0.005, 0.0, restart_s});
        if (via == Via::Tcp) {
            server = std::make_unique<sim::SimServer>(driver, "127.0.0.1", 0);
            server->start();
            address = QStringLiteral("127.0.0.1:%1").arg(server->port());
        } else {
            serial = std::make_unique<sim::SimSerial>(driver);
            serial->start();
            address = QString::fromStdString(serial->path());
        }
        dev = std::make_unique<JUVDevice>(address, std::nullopt, 2.0);
    }
    int count_received(const std::string& prefix) const {
        int n = 0;
        for (const std::string& c : driver->received()) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::unique_ptr<sim::SimSerial> serial;
    QString address;
    std::unique_ptr<JUVDevice> dev;
};

// Remembers every progress report.
struct Progress {
    struct Report {
        int stage;
        qint64 done, total;
    };
    std::vector<Report> reports;
    fwupd::ProgressCallback callback() {
        return [this](int s, qint64 d, qint64 t) {
            reports.push_back({s, d, t});
            return true;
        };
    }
};

inline fwupd::Activation plain_restart() {
    return [](JUVDevice& dev, const fwupd::ProgressCallback&) { return fwupd::do_reboot(dev, "RESET"); };
}

}  // namespace fwtest
