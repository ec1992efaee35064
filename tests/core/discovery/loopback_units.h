#pragma once
// Simulated units on loopback addresses 127.0.0.x that share one TCP port, optionally answering
// the discovery broadcast, and a discovery environment that looks at 127.0.0.0/24 only: local
// address 127.0.0.1, broadcasts to 127.255.255.255, the UDP socket bound to 127.0.0.1.
#include <QHostAddress>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "core/discovery/juvdiscover.h"
#include "sim/discovery_responder.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

class LoopbackUnits {
public:
    // One driver per host number (the last byte of 127.0.0.x). Type and serial per unit
    // default to KPX and KPX000<host number>.
    explicit LoopbackUnits(const std::vector<int>& host_numbers);
    ~LoopbackUnits();

    // Makes the given units (host numbers) answer the discovery broadcast.
    void answer_broadcast(const std::vector<int>& host_numbers);
    // A UDP port for the broadcast: the responder's, or a free one.
    quint16 broadcast_port() const;

    sim::SimDriver& driver(int host_number) { return *drivers_.at(host_number); }
    std::shared_ptr<sim::SimDriver> driver_ptr(int host_number) { return drivers_.at(host_number); }
    void stop_unit(int host_number) { servers_.at(host_number)->stop(); }
    // "INFO" commands the unit has received.
    int info_count(int host_number) const;
    uint16_t port() const { return port_; }
    // The address a sweep reports for the unit: "127.0.0.x:port".
    QString address(int host_number) const;
    sim::DiscoveryResponder* responder() { return responder_.get(); }

    // Loopback environment; no serial ports unless the test lists some.
    DiscoveryEnvironment env(double broadcast_window = 0.0) const;

private:
    std::map<int, std::shared_ptr<sim::SimDriver>> drivers_;
    std::map<int, std::unique_ptr<sim::SimServer>> servers_;
    std::unique_ptr<sim::DiscoveryResponder> responder_;
    uint16_t port_ = 0;
    quint16 spare_udp_port_ = 0;
};

// A probe timeout generous enough for a loaded machine; absent units answer at once with a
// refused connection on loopback, so it costs nothing there.
inline constexpr double kTestProbeTimeout = 0.5;
