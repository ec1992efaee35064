#pragma once
// Finds the maker's devices on USB virtual serial ports and on the local IPv4 networks (a UDP
// broadcast, then a TCP sweep of every local /24). Each candidate is probed with a short-timeout
// JUVDevice and an "INFO" query; finds are handed to the caller one at a time as they come, and
// the caller's abort check is consulted before every probe.
//
// The network environment (local addresses, broadcast and bind addresses, ports, probe times)
// and the serial-port list are injectable: tests and benchmarks run everything on loopback.
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class JUVDevice;

// Device-type fragments; a device passes when any fragment occurs in its type code. No value
// lets every device pass.
using DeviceFilter = std::optional<QStringList>;
// Answers true when the scan is to stop.
using AbortCheck = std::function<bool()>;

// One device that answered: where, and its whole "INFO" reply.
struct DeviceFind {
    QString address;
    QString info;
};
using FindSink = std::function<void(const DeviceFind&)>;

// One serial port as the port list gives it: the address to open ("COM3", or a device path on
// Linux) and the port's description (the USB product string).
struct SerialPortEntry {
    QString address;
    QString description;
};

inline constexpr quint16 DISCOVERY_BROADCAST_PORT = 7802;
inline constexpr double PROBE_TIMEOUT = 0.2;         // USB ports and broadcast responders
inline constexpr double SWEEP_PROBE_TIMEOUT = 0.01;  // each address of a swept /24
inline constexpr double BROADCAST_WINDOW = 2.0;      // how long broadcast answers are awaited
inline constexpr double BROADCAST_WAIT = 0.1;        // one wait for a datagram
inline constexpr double FIND_DEVICE_TIMEOUT = 30.0;

// Where and how the scans look. A default-constructed value is the real computer: its
// interfaces (asked when a scan starts), the limited broadcast address, all interfaces, the
// devices' ports, and the serial ports the system lists.
struct DiscoveryEnvironment {
    // The computer's IPv4 addresses; no value: every interface's, loopback left out.
    std::optional<QList<QHostAddress>> local_addresses;
    QHostAddress broadcast_address{QHostAddress::Broadcast};
    // Address the UDP socket is bound to (with the broadcast port).
    QHostAddress bind_address{QHostAddress::AnyIPv4};
    quint16 broadcast_port = DISCOVERY_BROADCAST_PORT;
    // TCP command port probed on every network address. Finds on another port than the
    // devices' own carry it ("host:port"), so that they can be opened as they are.
    quint16 probe_port = 7802;
    double broadcast_window = BROADCAST_WINDOW;
    double sweep_timeout = SWEEP_PROBE_TIMEOUT;
    double probe_timeout = PROBE_TIMEOUT;
    // The serial ports with their descriptions; empty: the system's list.
    std::function<QList<SerialPortEntry>()> list_ports;

    QList<QHostAddress> addresses() const;
    QList<SerialPortEntry> ports() const;
};

// The environment the scans use when the caller names none: the real computer, unless a test
// has installed another one for the whole process (so code that opens the discoverer on its
// own, like the launcher, can be tested on loopback).
DiscoveryEnvironment default_discovery_environment();
void set_default_discovery_environment(std::optional<DiscoveryEnvironment> environment);

// Whether the "INFO" reply's type (its first blank-separated word) passes the filter.
bool check_filter(const QString& reply, const DeviceFilter& filter);

// Probes one address with "INFO": the find when the device answers, passes the filter and,
// with a name, the reply contains the name. Every failure answers nothing.
std::optional<DeviceFind> check_connection(const QString& address,
                                           const DeviceFilter& filter = std::nullopt,
                                           const QString& name = QString(),
                                           double timeout = PROBE_TIMEOUT);

// Serial ports whose description marks them as the maker's (see is_candidate_port), in the
// list's order. Returns false when the abort check stopped the scan.
bool find_usb(const FindSink& found, const DeviceFilter& filter = std::nullopt,
              const QString& name = QString(), const AbortCheck& abort = {},
              const DiscoveryEnvironment& env = default_discovery_environment());

// The broadcast phase, then the sweep of each local /24 (host numbers 2 to 255). Returns false
// when the abort check stopped the scan. Failures to open the UDP socket reach the caller.
bool find_eth(const FindSink& found, const DeviceFilter& filter = std::nullopt,
              const QString& name = QString(), const AbortCheck& abort = {},
              const DiscoveryEnvironment& env = default_discovery_environment());

// Scans USB, then the network, again and again until a device is found (opened with the
// default settings: timeout 1 s, with the connection check) or `timeout` seconds have passed
// ("Device not found"); the timeout is tested between passes.
std::shared_ptr<JUVDevice> find_device(
    const DeviceFilter& filter = std::nullopt, const QString& name = QString(),
    double timeout = FIND_DEVICE_TIMEOUT,
    const DiscoveryEnvironment& env = default_discovery_environment());

// A serial port is probed when its description names one of the maker's USB bridges
// ("STM", "USB SERIAL", "CP210") and is not an ST-Link debugger's port ("STLink").
bool is_candidate_port(const QString& description);
