// The simulator's side of discovery: kpx-sim serving several units on loopback addresses and
// answering the broadcast, found by the broadcast phase alone.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <stdexcept>

#include "core/discovery/juvdiscover.h"
#include "sim/discovery_responder.h"

namespace {

// Reads the program's output until it names its UDP port; fills the TCP ports it printed.
bool read_endpoints(QProcess& sim, QStringList* listening, quint16* udp_port) {
    static const QRegularExpression tcp(QStringLiteral("listening on (127\\.[0-9.]+:\\d+)"));
    static const QRegularExpression udp(QStringLiteral("answering discovery on [0-9.]+:(\\d+)"));
    QString out;
    // Output may arrive in pieces, so it is gathered in one string and searched again after each
    // read. The TCP lines are collected only once the UDP line is there, which relies on the
    // program printing them earlier. No output for 5 s, or the end of the program, gives false.
    while (sim.waitForReadyRead(5000)) {
        out += QString::fromUtf8(sim.readAllStandardOutput());
        const auto u = udp.match(out);
        if (!u.hasMatch()) continue;
        auto it = tcp.globalMatch(out);
        while (it.hasNext()) *listening << it.next().captured(1);
        *udp_port = static_cast<quint16>(u.captured(1).toUInt());
        return true;
    }
    return false;
}

TEST(KpxSimUnits, ThreeUnitsAnswerTheBroadcastFromTheirOwnAddresses) {
    QProcess sim;
    sim.start(KPX_SIM_EXE,
              {"--host", "127.0.0.2", "--port", "0", "--units", "3", "--udp", "--udp-port", "0"});
    ASSERT_TRUE(sim.waitForStarted());
    QStringList listening;
    quint16 udp_port = 0;
    ASSERT_TRUE(read_endpoints(sim, &listening, &udp_port));
    ASSERT_EQ(listening.size(), 3);
    const QString port = listening[0].section(':', 1);
    EXPECT_EQ(listening,
              (QStringList{"127.0.0.2:" + port, "127.0.0.3:" + port, "127.0.0.4:" + port}));

    DiscoveryEnvironment env;
    // The computer's address sits in another /24, so only the broadcast can find the units.
    env.local_addresses = QList<QHostAddress>{QHostAddress("127.0.1.1")};
    env.broadcast_address = QHostAddress("127.255.255.255");
    env.bind_address = QHostAddress("127.0.0.1");
    env.broadcast_port = udp_port;
    env.probe_port = static_cast<quint16>(port.toUInt());
    env.broadcast_window = 1.0;
    env.sweep_timeout = 0.2;
    // Keyed by address, because the units may answer the broadcast in any order.
    std::map<QString, QString> found;
    find_eth([&found](const DeviceFind& f) { found[f.address] = f.info; }, QStringList{"KPX"},
             QString(), {}, env);
    // The program is ended before the checks, since a failed ASSERT leaves the test at once.
    sim.terminate();
    sim.waitForFinished();

    ASSERT_EQ(found.size(), 3u);
    // Names and serials count up with the unit: the first has KPX00042, the third KPX00044.
    EXPECT_EQ(found[listening[0]], "KPX KPXD-ILD-R3 1.4.3 Sim Driver 1 KPX00042");
    EXPECT_EQ(found[listening[2]], "KPX KPXD-ILD-R3 1.4.3 Sim Driver 3 KPX00044");
}

TEST(KpxSimUnits, RejectsUnusableOptions) {
    // Eight units from .250 on would need host 257, and 70000 is above the highest UDP port,
    // 65535.
    const std::vector<QStringList> bad = {
        {"--units", "0"},
        {"--units", "65"},
        {"--host", "127.0.0.250", "--units", "8"},  // runs past the /24
        {"--udp-host", "192.168.1.255"},
        {"--udp-port", "70000"},
    };
    for (const QStringList& args : bad) {
        QProcess sim;
        sim.start(KPX_SIM_EXE, args);
        // With accepted options the program would keep serving, so the wait would run out and fail
        // here.
        ASSERT_TRUE(sim.waitForFinished(5000)) << args.join(' ').toStdString();
        EXPECT_EQ(sim.exitCode(), 2) << args.join(' ').toStdString();
    }
}

TEST(DiscoveryResponder, RefusesAddressesBeyondLoopback) {
    EXPECT_THROW(sim::DiscoveryResponder({"192.168.1.20"}), std::runtime_error);
    // The unit address is checked on construction, but the broadcast address only in start(), so
    // this object is built outside the expectation.
    sim::DiscoveryResponder beyond({"127.0.0.2"}, "255.255.255.255");
    EXPECT_THROW(beyond.start(), std::runtime_error);
}

}  // namespace
