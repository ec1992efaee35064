// Times a full network scan (broadcast phase + sweep of one /24) on loopback only: the computer's
// address is given as 127.0.0.1, so the swept network is 127.0.0.0/24, and the broadcast goes to
// 127.255.255.255. Simulated units sit on 127.0.0.2 to 127.0.0.9.
//
//   bench_sweep [repeats]     (default 3)
//
// Scenarios: no units; eight units that answer the broadcast (as real units do); and the sweep
// alone (no broadcast window) with no units, with eight units found by the sweep, and with a
// silent listener on every swept address, so that each of the 254 probes waits out its 10 ms
// timeout (what a sweep meets on a network where hosts drop probes instead of refusing them).
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/discovery/juvdiscover.h"
#include "sim/discovery_responder.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

namespace {

struct Units {
    explicit Units(int count, bool silent = false) {
        for (int i = 0; i < count; ++i) {
            auto driver = std::make_shared<sim::SimDriver>();
            if (silent) driver->set_fault(sim::Fault::Stall);
            auto server =
                std::make_unique<sim::SimServer>(driver, "127.0.0." + std::to_string(2 + i), port);
            server->start();
            port = server->port();
            hosts.push_back("127.0.0." + std::to_string(2 + i));
            drivers.push_back(driver);
            servers.push_back(std::move(server));
        }
        if (port == 0) {
            // Nothing listens: any port serves, as long as nobody else uses it.
            QUdpSocket spare;
            spare.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
            port = spare.localPort();
        }
    }
    uint16_t port = 0;
    std::vector<std::string> hosts;
    std::vector<std::shared_ptr<sim::SimDriver>> drivers;
    std::vector<std::unique_ptr<sim::SimServer>> servers;
};

quint16 free_udp_port() {
    QUdpSocket s;
    s.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return s.localPort();
}

DiscoveryEnvironment loopback_env(quint16 probe_port, quint16 broadcast_port, double window) {
    DiscoveryEnvironment env;
    env.local_addresses = QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
    env.broadcast_address = QHostAddress(QStringLiteral("127.255.255.255"));
    env.bind_address = QHostAddress(QStringLiteral("127.0.0.1"));
    env.broadcast_port = broadcast_port;
    env.probe_port = probe_port;
    env.broadcast_window = window;  // probe timeouts stay the production ones
    env.list_ports = [] { return QList<SerialPortEntry>(); };
    return env;
}

struct Run {
    double total_ms;
    double last_find_ms;
    int finds;
};

Run scan_once(const DiscoveryEnvironment& env) {
    QElapsedTimer clock;
    clock.start();
    Run r{0, 0, 0};
    find_eth(
        [&](const DeviceFind&) {
            ++r.finds;
            r.last_find_ms = clock.nsecsElapsed() / 1e6;
        },
        QStringList{QStringLiteral("KPX")}, QString(), {}, env);
    r.total_ms = clock.nsecsElapsed() / 1e6;
    return r;
}

void report(const char* name, std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.total_ms < b.total_ms; });
    const Run& median = runs[runs.size() / 2];
    int min_finds = runs.front().finds, max_finds = runs.front().finds;
    for (const Run& r : runs) {
        min_finds = std::min(min_finds, r.finds);
        max_finds = std::max(max_finds, r.finds);
    }
    std::printf(
        "%-44s median %8.1f ms  (min %8.1f, max %8.1f)  finds %d..%d  last find at %.1f ms\n", name,
        median.total_ms, runs.front().total_ms, runs.back().total_ms, min_finds, max_finds,
        median.last_find_ms);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    {
        Units none(0);
        const auto env = loopback_env(none.port, free_udp_port(), BROADCAST_WINDOW);
        std::vector<Run> runs;
        for (int i = 0; i < repeats; ++i) runs.push_back(scan_once(env));
        report("broadcast 2 s + sweep, no units", runs);
    }
    {
        Units eight(8);
        sim::DiscoveryResponder responder(eight.hosts);
        responder.start();
        const auto env = loopback_env(eight.port, responder.port(), BROADCAST_WINDOW);
        std::vector<Run> runs;
        for (int i = 0; i < repeats; ++i) runs.push_back(scan_once(env));
        report("broadcast 2 s + sweep, 8 units answering", runs);
    }
    {
        Units none(0);
        const auto env = loopback_env(none.port, free_udp_port(), 0.0);
        std::vector<Run> runs;
        for (int i = 0; i < repeats * 3; ++i) runs.push_back(scan_once(env));
        report("sweep only (254 probes), no units", runs);
    }
    {
        Units eight(8);
        const auto env = loopback_env(eight.port, free_udp_port(), 0.0);
        std::vector<Run> runs;
        for (int i = 0; i < repeats * 3; ++i) runs.push_back(scan_once(env));
        report("sweep only (254 probes), 8 units", runs);
    }
    {
        Units silent(254, true);
        const auto env = loopback_env(silent.port, free_udp_port(), 0.0);
        std::vector<Run> runs;
        for (int i = 0; i < repeats; ++i) runs.push_back(scan_once(env));
        report("sweep only, 254 silent listeners", runs);
    }
    return 0;
}
