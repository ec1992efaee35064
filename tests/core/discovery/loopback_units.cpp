/*
 * Starts one simulated server per host number on 127.0.0.x, all on one shared TCP port, and keeps
 * drivers and servers in maps keyed by that number. The constructor settles the port, and
 * address() and env() pass it on to the tests. answer_broadcast() adds a UDP responder; until then
 * broadcast_port() names a spare port. env() copies the broadcast port at the moment of the call,
 * so answer_broadcast() has to come first.
 */
#include "loopback_units.h"

#include <QUdpSocket>
#include <stdexcept>
#include <string>

namespace {

std::string host(int host_number) {
    return "127.0.0." + std::to_string(host_number);
}

}  // namespace

LoopbackUnits::LoopbackUnits(const std::vector<int>& host_numbers) {
    // The first unit picks a free port; the others share it (retried from scratch in the rare
    // case that the port is taken on another address).
    for (int attempt = 0; attempt < 5 && servers_.empty(); ++attempt) {
        port_ = 0;
        try {
            for (int n : host_numbers) {
                auto driver = std::make_shared<sim::SimDriver>();
                // Pads the serial to five digits: host 7 gives 100007, and dropping the leading 1
                // leaves KPX00007.
                driver->set_info("KPX", "KPXD-ILD-R3", "Sim Driver",
                                 "KPX" + std::to_string(100000 + n).substr(1));
                auto server = std::make_unique<sim::SimServer>(driver, host(n), port_);
                server->start();
                port_ = server->port();
                drivers_[n] = driver;
                servers_[n] = std::move(server);
            }
        } catch (const std::runtime_error&) {
            // Units already started go too: all must share one port, and only an empty map lets
            // the loop try again.
            servers_.clear();
            drivers_.clear();
        }
    }
    // After five failed attempts the map is empty, so the sizes differ for any non-empty list.
    if (servers_.size() != host_numbers.size()) throw std::runtime_error("units did not start");
    // A free UDP port for sweeps without responders.
    QUdpSocket probe;
    probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    // The probe socket closes when the constructor returns, which frees the port for the discovery
    // code to use.
    spare_udp_port_ = probe.localPort();
}

LoopbackUnits::~LoopbackUnits() {
    if (responder_) responder_->stop();
    for (auto& [n, server] : servers_) server->stop();
}

void LoopbackUnits::answer_broadcast(const std::vector<int>& host_numbers) {
    std::vector<std::string> hosts;
    for (int n : host_numbers) hosts.push_back(host(n));
    if (responder_) {
        responder_->set_units(hosts);
        return;
    }
    responder_ = std::make_unique<sim::DiscoveryResponder>(hosts);
    responder_->start();
}

quint16 LoopbackUnits::broadcast_port() const {
    return responder_ ? responder_->port() : spare_udp_port_;
}

int LoopbackUnits::info_count(int host_number) const {
    int count = 0;
    for (const std::string& c : drivers_.at(host_number)->received()) count += c == "INFO";
    return count;
}

QString LoopbackUnits::address(int host_number) const {
    return QStringLiteral("127.0.0.%1:%2").arg(host_number).arg(port_);
}

DiscoveryEnvironment LoopbackUnits::env(double broadcast_window) const {
    DiscoveryEnvironment e;
    e.local_addresses = QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
    e.broadcast_address = QHostAddress(QStringLiteral("127.255.255.255"));
    e.bind_address = QHostAddress(QStringLiteral("127.0.0.1"));
    e.broadcast_port = broadcast_port();
    e.probe_port = port_;
    e.broadcast_window = broadcast_window;
    e.sweep_timeout = kTestProbeTimeout;
    e.probe_timeout = kTestProbeTimeout;
    e.list_ports = [] { return QList<SerialPortEntry>(); };
    return e;
}
