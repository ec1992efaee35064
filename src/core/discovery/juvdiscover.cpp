/*
 * Looks for devices by asking candidate addresses for their "INFO" reply and passing those that
 * fit to the caller's sink. find_usb goes through the serial ports; find_eth broadcasts, probes
 * whoever answers, then sweeps the neighbouring addresses. Both use check_connection, which turns
 * a failed probe into "no find", so one bad candidate does not end a scan. find_device repeats
 * both until the first find and then opens it anew. The default environment is shared by the
 * process, kept under a mutex and handed out as a copy.
 */
#include "core/discovery/juvdiscover.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QSerialPortInfo>
#include <QSet>
#include <QUdpSocket>
#include <mutex>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.juvdiscover");
    return l;
}

// Bytes read of a broadcast answer; its content is not used.
constexpr qint64 kMaxAnswer = 32;
// Host numbers swept in each /24: 0 is the network and 1 usually the router.
constexpr int kFirstSweptHost = 2;
constexpr int kLastSweptHost = 255;

std::mutex& default_env_mutex() {
    static std::mutex m;
    return m;
}
std::optional<DiscoveryEnvironment>& default_env_override() {
    static std::optional<DiscoveryEnvironment> env;
    return env;
}

bool aborted(const AbortCheck& abort) {
    // An empty std::function throws when called, so a missing check has to be tested for first.
    return abort && abort();
}

// The address a network probe opens: the bare host on the devices' own port.
QString probe_address(const QString& host, quint16 port) {
    return port == DEFAULT_TCP_PORT ? host : QStringLiteral("%1:%2").arg(host).arg(port);
}

QString quoted_list(const QList<QHostAddress>& addresses) {
    QStringList quoted;
    for (const QHostAddress& a : addresses) quoted << QStringLiteral("'%1'").arg(a.toString());
    return QStringLiteral("[") + quoted.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// IPv4 addresses compare by value, whatever form the socket layer reported them in.
quint32 ipv4_of(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    // 0 doubles as "not an IPv4 address"; the broadcast loop skips such senders.
    return ok ? v4 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

QList<QHostAddress> DiscoveryEnvironment::addresses() const {
    // A list that is set but empty counts as an answer: nothing is then broadcast or swept.
    if (local_addresses) return *local_addresses;
    QList<QHostAddress> found;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) found << a;
    }
    return found;
}

QList<SerialPortEntry> DiscoveryEnvironment::ports() const {
    if (list_ports) return list_ports();
    QList<SerialPortEntry> found;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        found.push_back({info.portName(), info.description()});
#else
        // The link opens serial ports by their device path ("/dev/ttyACM0").
        found.push_back({info.systemLocation(), info.description()});
#endif
    }
    return found;
}

DiscoveryEnvironment default_discovery_environment() {
    std::lock_guard<std::mutex> guard(default_env_mutex());
    // Returned by value, so a scan keeps the environment it started with even if another is
    // installed meanwhile.
    return default_env_override().value_or(DiscoveryEnvironment());
}

void set_default_discovery_environment(std::optional<DiscoveryEnvironment> environment) {
    std::lock_guard<std::mutex> guard(default_env_mutex());
    default_env_override() = std::move(environment);
}

// ---------------------------------------------------------------------------------------------
// Probes

bool check_filter(const QString& reply, const DeviceFilter& filter) {
    // No filter passes everything, but a filter holding an empty list passes nothing.
    if (!filter) return true;
    // Only the first word counts: for "ABC12 7" the fragment "C1" passes and "7" does not.
    const QString type = reply.section(QLatin1Char(' '), 0, 0);
    for (const QString& word : *filter) {
        if (type.contains(word)) return true;
    }
    return false;
}

bool is_candidate_port(const QString& description) {
    // Matched with case: other makers' adapters ("USB Serial Port", "USB Serial Device") must
    // not be sent a probe that could upset an unrelated instrument.
    const QString& d = description;
    const bool makers = d.contains(QLatin1String("STM")) ||
                        d.contains(QLatin1String("USB SERIAL")) ||
                        d.contains(QLatin1String("CP210"));
    // A description such as "STM STLink" matches "STM" above, so the debugger has to be excluded
    // separately.
    return makers && !d.contains(QLatin1String("STLink"));
}

std::optional<DeviceFind> check_connection(const QString& address, const DeviceFilter& filter,
                                           const QString& name, double timeout) {
    try {
        // The probe's link closes when `dev` goes, whatever happens.
        JUVDevice dev(address, std::nullopt, timeout, QString(), false);
        const Reply reply = dev.ask(QStringLiteral("INFO"));
        if (!reply.is_text()) {
            juvlog::debug(
                logger(),
                QStringLiteral("%1: INFO reply is not text: %2").arg(address, reply.display()));
            return std::nullopt;
        }
        const QString info = reply.text();
        if (!check_filter(info, filter)) return std::nullopt;
        if (!name.isEmpty() && !info.contains(name)) return std::nullopt;
        return DeviceFind{address, info};
    } catch (const DeviceError& e) {
        juvlog::debug(logger(), error_text(e));
    } catch (const USBError& e) {
        juvlog::debug(logger(), error_text(e));
    } catch (const std::exception&) {
        // Refused or timed-out connections are what a sweep mostly meets: not worth a line.
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Scans

bool find_usb(const FindSink& found, const DeviceFilter& filter, const QString& name,
              const AbortCheck& abort, const DiscoveryEnvironment& env) {
    for (const SerialPortEntry& port : env.ports()) {
        if (aborted(abort)) return false;
        if (!is_candidate_port(port.description)) continue;
        juvlog::info(logger(), QStringLiteral("USB test ") + port.address);
        // The probe has closed its link by the time found runs, so the sink may open the address
        // itself. It runs in the scanning thread and holds up the scan until it returns.
        if (auto find = check_connection(port.address, filter, name, env.probe_timeout))
            found(*find);
    }
    // True means the list was gone through, not that something was found.
    return true;
}

bool find_eth(const FindSink& found, const DeviceFilter& filter, const QString& name,
              const AbortCheck& abort, const DiscoveryEnvironment& env) {
    const QList<QHostAddress> local = env.addresses();
    juvlog::info(logger(), QStringLiteral("Broadcasting for devices from ") + quoted_list(local));

    QSet<quint32> local_set;
    // The socket is bound to the port it broadcasts to and can hear its own datagrams; this set
    // keeps the computer from being probed as a responder.
    for (const QHostAddress& a : local) local_set.insert(ipv4_of(a));

    // Created, used and destroyed in the scanning thread; closed however the scan ends.
    QUdpSocket socket;
    if (!socket.bind(env.bind_address, env.broadcast_port,
                     QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        throw NetworkError(socket.errorString());
    }
    for (const QHostAddress& a : local) {
        socket.writeDatagram(a.toString().toLatin1(), env.broadcast_address, env.broadcast_port);
    }

    // Broadcast phase: every unit that answers is probed at once, and only once.
    QSet<quint32> answered;
    QElapsedTimer clock;
    clock.start();
    const qint64 window_ms = qRound64(env.broadcast_window * 1000.0);
    const int wait_ms = qRound(BROADCAST_WAIT * 1000.0);
    // Probes made inside the loop use up the window too; datagrams already queued are still
    // drained after it ends.
    while (clock.elapsed() < window_ms) {
        if (aborted(abort)) return false;
        if (!socket.hasPendingDatagrams()) {
            const qint64 left = window_ms - clock.elapsed();
            // A wait lasts at most BROADCAST_WAIT, so the abort check is reached about ten times a
            // second while nothing arrives. At 1950 ms of a 2000 ms window the wait is 50 ms
            // instead of 100.
            socket.waitForReadyRead(static_cast<int>(qBound<qint64>(0, left, wait_ms)));
        }
        while (socket.hasPendingDatagrams()) {
            char buffer[kMaxAnswer];
            QHostAddress sender;
            // Leaving the inner loop on a read error goes back to the time and abort checks
            // instead of retrying at once.
            if (socket.readDatagram(buffer, kMaxAnswer, &sender) < 0) break;
            const quint32 v4 = ipv4_of(sender);
            if (v4 == 0 || local_set.contains(v4) || answered.contains(v4)) continue;
            // Marked before the probe, so a unit that fails it is not tried again here or in the
            // sweep.
            answered.insert(v4);
            if (aborted(abort)) return false;
            const QString host = QHostAddress(v4).toString();
            if (auto find = check_connection(probe_address(host, env.probe_port), filter, name,
                                             env.probe_timeout))
                found(*find);
        }
    }

    // Sweep phase: every host of each local /24, one network once.
    QSet<QString> swept;
    for (const QHostAddress& a : local) {
        const QString text = QHostAddress(ipv4_of(a)).toString();
        // The local address is taken as part of a /24 whatever the interface's real mask; two
        // interfaces in one network cause one sweep.
        const QString network = text.left(text.lastIndexOf(QLatin1Char('.')));
        if (swept.contains(network)) continue;
        swept.insert(network);
        juvlog::info(logger(), QStringLiteral("Testing addresses in %1.*").arg(network));
        // These 254 hosts are tried one after another, hence the shorter sweep_timeout: at 0.01 s
        // they take about 2.5 s if each waits it out once, at 0.2 s it would be about 51 s.
        for (int host_number = kFirstSweptHost; host_number <= kLastSweptHost; ++host_number) {
            if (aborted(abort)) return false;
            const QString host = QStringLiteral("%1.%2").arg(network).arg(host_number);
            if (answered.contains(ipv4_of(QHostAddress(host)))) continue;
            if (auto find = check_connection(probe_address(host, env.probe_port), filter, name,
                                             env.sweep_timeout))
                found(*find);
        }
    }
    return true;
}

std::shared_ptr<JUVDevice> find_device(const DeviceFilter& filter, const QString& name,
                                       double timeout, const DiscoveryEnvironment& env) {
    QElapsedTimer clock;
    clock.start();
    std::optional<DeviceFind> first;
    const FindSink keep_first = [&first](const DeviceFind& f) {
        if (!first) first = f;
    };
    // Ends a scan before the next probe once something is kept. A scan still returns true when the
    // find was its last candidate, so the loop tests first and not the scans' results.
    const AbortCheck stop_when_found = [&first] { return first.has_value(); };
    // Gives at least one pass, even with a timeout of 0.
    do {
        find_usb(keep_first, filter, name, stop_when_found, env);
        if (!first) find_eth(keep_first, filter, name, stop_when_found, env);
        // A new link is needed because the probe's is closed. A failure to open it reaches the
        // caller, as does a UDP bind failure in find_eth; neither is retried.
        if (first) return std::make_shared<JUVDevice>(first->address);
    } while (clock.elapsed() < qRound64(timeout * 1000.0));
    throw DeviceError(QStringLiteral("Device not found"));
}
