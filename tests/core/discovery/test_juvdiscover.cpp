// Discovery against simulated units on loopback only: the sweep of 127.0.0.0/24, the broadcast
// phase, filters, aborts, misbehaving units and serial ports on pseudo-terminals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QUdpSocket>
#include <chrono>
#include <thread>

#include "core/discovery/juvdiscover.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "loopback_units.h"
#include "sim/sim_serial.h"

namespace {

struct Collected {
    std::vector<DeviceFind> finds;
    // The returned callback holds a pointer to this object, so the object must stay in place until
    // the scan has ended. Finds accumulate over several scans, hence a fresh Collected wherever a
    // test compares the result of one scan.
    FindSink sink() {
        return [this](const DeviceFind& f) { finds.push_back(f); };
    }
    QStringList addresses() const {
        QStringList a;
        for (const auto& f : finds) a << f.address;
        return a;
    }
};

// ---- Filters and port descriptions ----

TEST(CheckFilter, MatchesFragmentsOfTheTypeOnly) {
    struct Case {
        const char* reply;
        DeviceFilter filter;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"KPX KPXD-ILD-R3 1.4.3 Sim KPX00042", std::nullopt, true},
        {"#%&!", std::nullopt, true},
        {"KPX KPXD-ILD-R3 1.4.3 Sim KPX00042", QStringList{"KPX"}, true},
        {"QNT QNTB-W-R1 2.0.0 Bench QNT00001", QStringList{"KPX"}, false},
        {"QNT QNTB-W-R1 2.0.0 Bench QNT00001", QStringList{"KPX", "QNT"}, true},
        {"KPXDEV A-B 1 x", QStringList{"DEV"}, true},    // a fragment within the type
        {"QNT KPX-B 1 KPX", QStringList{"KPX"}, false},  // only the first word counts
        {"", QStringList{"KPX"}, false},
        {"KPX", QStringList{}, false},  // an empty filter lets nothing pass
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_filter(QString::fromUtf8(c.reply), c.filter), c.passes) << c.reply;
    }
}

// Upper and lower case decide here: "USB SERIAL CH340 (COM3)" is a candidate, while "USB Serial
// Device (COM3)" is not.
TEST(CandidatePort, ByDescriptionWithCase) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"STM32 Virtual ComPort", true},
        {"USB SERIAL CH340 (COM3)", true},
        {"CP2102 USB to UART Bridge Controller", true},
        {"STMicroelectronics STLink Virtual COM Port", false},
        {"STM32 STLINK", true},  // only the exact "STLink" marks the debugger
        {"USB Serial Port", false},  // other makers' adapters
        {"USB Serial", false},
        {"USB Serial Device (COM3)", false},
        {"stm32 virtual comport", false},
        {"cp2102", false},
        {"FT232R USB UART", false},
        {"", false},
    };
    for (const auto& [description, candidate] : cases)
        EXPECT_EQ(is_candidate_port(QString::fromLatin1(description)), candidate) << description;
}

// ---- The network sweep ----

TEST(FindEth, SweepFindsEightUnitsInAddressOrder) {
    LoopbackUnits units({2, 3, 4, 5, 6, 7, 8, 9});
    Collected got;
    // No responder runs and the broadcast window is 0, so all eight finds have to come from the
    // sweep.
    EXPECT_TRUE(find_eth(got.sink(), QStringList{"KPX"}, QString(), {}, units.env()));
    QStringList expected;
    for (int n = 2; n <= 9; ++n) expected << units.address(n);
    // The lists are compared in order, so a sweep that reported units as their replies came in
    // would fail here.
    EXPECT_EQ(got.addresses(), expected);
    ASSERT_EQ(got.finds.size(), 8u);
    EXPECT_EQ(got.finds[0].info, "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00002");
    // Exactly one INFO per unit shows that the sweep neither repeats a probe nor asks again to
    // fill in the find.
    for (int n = 2; n <= 9; ++n) EXPECT_EQ(units.info_count(n), 1) << n;
}

TEST(FindEth, BroadcastAnswererIsProbedOnceAndFirst) {
    // .1 is the computer's own address: its answer is skipped, and the sweep never probes .1.
    LoopbackUnits units({1, 3, 5});
    units.answer_broadcast({1, 5});
    Collected got;
    // The window of 0.5 s gives the responder time to answer; with the default of 0 this would
    // test the sweep alone.
    EXPECT_TRUE(find_eth(got.sink(), std::nullopt, QString(), {}, units.env(0.5)));
    // Unit 5 comes before unit 3 because the broadcast phase reports first. A sweep alone would
    // give 3, then 5.
    EXPECT_EQ(got.addresses(), (QStringList{units.address(5), units.address(3)}));
    // Unit 5 is reachable in both phases, so a count of 2 would mean that the sweep had probed it
    // again.
    EXPECT_EQ(units.info_count(5), 1);
    EXPECT_EQ(units.info_count(3), 1);
    EXPECT_EQ(units.info_count(1), 0);
    EXPECT_GE(units.responder()->requests(), 1);
}

TEST(FindEth, OneSweepPerNetworkAndOnlyHosts2To255) {
    LoopbackUnits units({1, 4, 255});
    DiscoveryEnvironment env = units.env();
    // Two local addresses in the same /24.
    env.local_addresses =
        QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress("127.0.0.77")};
    Collected got;
    find_eth(got.sink(), std::nullopt, QString(), {}, env);
    // Unit 4 is listed once although both local addresses lead to its network. Host 255 is swept
    // like any other, while unit 1 runs but stays out.
    EXPECT_EQ(got.addresses(), (QStringList{units.address(4), units.address(255)}));
    EXPECT_EQ(units.info_count(4), 1);
    EXPECT_EQ(units.info_count(255), 1);
    EXPECT_EQ(units.info_count(1), 0);
}

TEST(FindEth, FilterAndName) {
    LoopbackUnits units({2, 3});
    // Unit 3 becomes another type with its own serial, so the filter and the name can each pick
    // out one of the two units.
    units.driver(3).set_info("QNT", "QNTB-W-R1", "Bench", "QNT00003");
    struct Case {
        DeviceFilter filter;
        QString name;
        QStringList expected;
    };
    // The type filter and the name must both hold: in the last case the name matches unit 3, but
    // its type QNT fails the KPX filter.
    const std::vector<Case> cases = {
        {std::nullopt, QString(), {units.address(2), units.address(3)}},
        {QStringList{"KPX"}, QString(), {units.address(2)}},
        {QStringList{"QNT", "DEV"}, QString(), {units.address(3)}},
        {QStringList{"XYZ"}, QString(), {}},
        {std::nullopt, "QNT00003", {units.address(3)}},
        {QStringList{"KPX"}, "QNT00003", {}},
    };
    for (const Case& c : cases) {
        Collected got;
        find_eth(got.sink(), c.filter, c.name, {}, units.env());
        EXPECT_EQ(got.addresses(), c.expected) << c.name.toStdString();
    }
}

TEST(FindEth, AbortMidSweepKeepsEarlierFindsAndProbesNoFurther) {
    LoopbackUnits units({2, 3, 4, 5, 6, 7, 8, 9});
    Collected got;
    // Turns true with the third find, which is unit 4, so the sweep has to stop before it reaches
    // unit 5.
    const AbortCheck abort = [&got] { return got.finds.size() >= 3; };
    EXPECT_FALSE(find_eth(got.sink(), std::nullopt, QString(), abort, units.env()));
    EXPECT_EQ(got.addresses(), (QStringList{units.address(2), units.address(3), units.address(4)}));
    // The INFO counters show that the later units were not contacted at all, which the list of
    // finds alone could not tell from replies that were thrown away.
    for (int n = 5; n <= 9; ++n) EXPECT_EQ(units.info_count(n), 0) << n;
}

TEST(FindEth, AbortDuringTheBroadcastPhaseEndsItAtOnce) {
    LoopbackUnits units({2});
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    Collected got;
    // The check answers false twice and true from the third call on. The scan therefore has to ask
    // repeatedly while it waits for broadcast answers, not just once before the window.
    EXPECT_FALSE(find_eth(
        got.sink(), std::nullopt, QString(), [&calls] { return ++calls > 2; }, units.env(30.0)));
    EXPECT_LT(clock.elapsed(), 10000);  // nowhere near the 30 s window
    EXPECT_TRUE(got.finds.empty());
    // The unit would be found by a sweep, so zero INFO commands shows that the abort also kept the
    // sweep from starting.
    EXPECT_EQ(units.info_count(2), 0);
}

TEST(FindEth, MisbehavingUnitsAreLeftOutAndTheSweepGoesOn) {
    LoopbackUnits units({2, 3, 4, 5, 6, 7, 8});
    // Units 2 to 7 each get a different fault and unit 8 stays healthy. As the last address it
    // shows that the sweep got past all the others.
    units.driver(2).set_fault(sim::Fault::Garbage);
    units.driver(3).set_fault(sim::Fault::HalfLine);
    units.driver(4).set_fault(sim::Fault::Stall);
    units.driver(5).set_fault(sim::Fault::InvalidUtf8);
    units.driver(6).set_fault(sim::Fault::ErrorReply);
    units.driver(7).set_fault(sim::Fault::Drop);
    Collected got;
    EXPECT_TRUE(find_eth(got.sink(), QStringList{"KPX", "DEV"}, QString(), {}, units.env()));
    // Half a line still names the type, so it passes (the dialog shows it with "-" fields).
    ASSERT_EQ(got.addresses(), (QStringList{units.address(3), units.address(8)}));
    EXPECT_EQ(got.finds[0].info, "KPX KPXD-ILD-R3 1.4.3");
    // Each faulty unit is asked once, without a retry. This has to be checked before the second
    // sweep below, which sends INFO again.
    for (int n = 2; n <= 8; ++n) EXPECT_EQ(units.info_count(n), 1) << n;

    // Without a filter the garbage reply is a find of its own; the raw bytes are not.
    Collected all;
    find_eth(all.sink(), std::nullopt, QString(), {}, units.env());
    EXPECT_EQ(all.addresses(), (QStringList{units.address(2), units.address(3), units.address(8)}));
}

TEST(FindEth, SweepAtTheRealShortTimeoutStillFindsALoopbackUnit) {
    LoopbackUnits units({6});
    DiscoveryEnvironment env = units.env();
    // Replaces the generous kTestProbeTimeout that env() sets, so the sweep runs with the timeout
    // the discovery code itself defines.
    env.sweep_timeout = SWEEP_PROBE_TIMEOUT;
    // A loaded machine may miss the 10 ms now and then: a few passes are allowed.
    bool found = false;
    for (int pass = 0; pass < 5 && !found; ++pass) {
        Collected got;
        find_eth(got.sink(), std::nullopt, QString(), {}, env);
        found = got.addresses() == QStringList{units.address(6)};
    }
    EXPECT_TRUE(found);
}

TEST(FindEth, UdpSocketThatCannotBeBoundReachesTheCaller) {
    LoopbackUnits units({2});
    // Hold the port exclusively (no address reuse).
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroing the structure leaves the port at 0, which makes bind() pick a free one;
    // getsockname() then reads back which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname() takes the size of the buffer through this variable, so it must be set before
    // the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    DiscoveryEnvironment env = units.env();
    // The socket address holds the port in network byte order, whereas the environment takes a
    // plain number.
    env.broadcast_port = ntohs(addr.sin_port);
    Collected got;
    // The failed bind surfaces as an exception instead of a quiet fall back to the sweep; the zero
    // INFO count below confirms that unit 2 was not probed.
    EXPECT_THROW(find_eth(got.sink(), std::nullopt, QString(), {}, env), NetworkError);
    EXPECT_EQ(units.info_count(2), 0);
    ::close(fd);
}

// ---- find_device ----

TEST(FindDevice, OpensTheFirstFind) {
    LoopbackUnits units({4, 7});
    auto dev = find_device(QStringList{"KPX"}, QString(), 5.0, units.env());
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->connected());
    // Both units pass the filter; unit 4 wins because the sweep goes up in address order.
    EXPECT_EQ(dev->connection(), units.address(4));
    EXPECT_EQ(units.info_count(7), 0);  // the scan stopped at the first find
}

TEST(FindDevice, NothingThereFailsAfterTheTimeout) {
    LoopbackUnits units({3});
    QElapsedTimer clock;
    clock.start();
    try {
        // Unit 3 does answer, but as type KPX, so the QNT filter turns it down and the search has
        // to run out its 0.3 s.
        find_device(QStringList{"QNT"}, QString(), 0.3, units.env(0.1));
        // FAIL() records the failure and returns from the test; it throws nothing, so the handler
        // below does not see it.
        FAIL() << "no device expected";
    } catch (const DeviceError& e) {
        EXPECT_EQ(error_text(e), "Device not found");
    }
    // The lower bound shows that the search does not give up before its timeout, even though a
    // single pass may end sooner.
    EXPECT_GE(clock.elapsed(), 300);
}

// ---- Serial ports (pseudo-terminals listed with descriptions) ----

struct PtyUnit {
    PtyUnit() : driver(std::make_shared<sim::SimDriver>()), serial(driver) { serial.start(); }
    QString path() const { return QString::fromStdString(serial.path()); }
    int info_count() const {
        int n = 0;
        for (const auto& c : driver->received()) n += c == "INFO";
        return n;
    }
    // Must stay declared before serial: members are initialised in the order of declaration, and
    // serial is built from this pointer.
    std::shared_ptr<sim::SimDriver> driver;
    sim::SimSerial serial;
};

TEST(FindUsb, ProbesCandidatePortsOnlyAndSurvivesPortsThatVanish) {
    PtyUnit stlink, vanishing, good, ftdi, other_maker;
    good.driver->set_info("KPX", "KPXD-ILD-R3", "Bench", "KPX00077");
    // A stalled unit takes the INFO command but leaves the probe waiting, which gives the thread
    // below time to pull the port away.
    vanishing.driver->set_fault(sim::Fault::Stall);
    DiscoveryEnvironment env;
    // The order matters: the missing and the vanishing port come before the good one, so finding
    // the good one proves that the scan went on after both failures.
    env.list_ports = [&] {
        return QList<SerialPortEntry>{
            {stlink.path(), "STMicroelectronics STLink Virtual COM Port"},
            {"/dev/kpx-no-such-port", "STM32 Virtual ComPort"},
            {vanishing.path(), "STM32 Virtual ComPort"},
            {good.path(), "USB SERIAL Device"},
            {ftdi.path(), "FT232R USB UART"},
            {other_maker.path(), "USB Serial Port"},
        };
    };
    // Long enough for the unplug thread, which looks every 2 ms, to stop the port while the probe
    // is still waiting. With a short timeout the probe could end by itself first.
    env.probe_timeout = 2.0;
    // The stalled port goes away while its probe waits for the reply.
    std::thread unplug([&] {
        // A recorded INFO is the sign that the probe has opened the port and sent its command. The
        // loop ends only after that, so find_usb() has to reach this port.
        while (vanishing.info_count() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        vanishing.serial.stop();
    });
    Collected got;
    EXPECT_TRUE(find_usb(got.sink(), QStringList{"KPX"}, QString(), {}, env));
    // The thread refers to the local unit, so it must be joined before the test leaves this scope.
    unplug.join();
    ASSERT_EQ(got.addresses(), QStringList{good.path()});
    EXPECT_EQ(got.finds[0].info, "KPX KPXD-ILD-R3 1.4.3 Bench KPX00077");
    // The ports that are no candidates must not even be sent a command; a check of the finds alone
    // would miss a probe whose reply was filtered out.
    EXPECT_EQ(stlink.info_count(), 0);
    EXPECT_EQ(ftdi.info_count(), 0);
    EXPECT_EQ(other_maker.info_count(), 0);
}

TEST(FindUsb, AbortBeforeTheNextPort) {
    PtyUnit first, second;
    DiscoveryEnvironment env;
    env.list_ports = [&] {
        return QList<SerialPortEntry>{{first.path(), "CP2102"}, {second.path(), "CP2102"}};
    };
    Collected got;
    // The abort check turns true as soon as the first port is found, so the scan returns false and
    // keeps that find. The second port has the same description and would otherwise be probed as
    // well.
    EXPECT_FALSE(find_usb(
        got.sink(), std::nullopt, QString(), [&got] { return !got.finds.empty(); }, env));
    EXPECT_EQ(got.addresses(), QStringList{first.path()});
    EXPECT_EQ(second.info_count(), 0);
}

}  // namespace
