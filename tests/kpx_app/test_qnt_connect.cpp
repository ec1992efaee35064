// How the factory mode gets its wavemeter (command-line option, setting, discoverer), the
// simulated wavemeter found by discovery on loopback, and the wavemeter box fed end to end by
// the worker on its own thread.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QThread>

#include "core/discovery/juvdiscover.h"
#include "gui/toolkit/juvui_testing.h"
#include "kpx_app/kpx_factory_settings_plots.h"
#include "kpx_app/qnt_connect.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"
#include "sim/wavemeter_sim.h"

using juvui::testing::MsgboxRecorder;

namespace {

// Upper limit for each wait on the worker's thread. The waits end as soon as their condition
// holds, so a passing run does not spend this time.
constexpr int kWaitMs = 10000;

// Stands in for the modal discoverer: records how it was asked and hands back a device.
struct FakeDiscoverer {
    int calls = 0;
    DeviceFilter filter;
    QString msg;
    // Null until a test sets it, which choose_wavemeter sees as a discoverer closed without a
    // choice.
    std::shared_ptr<JUVDevice> answer;

    // The returned function captures this object by pointer, so the fake must outlive every copy
    // of it.
    DiscoverFunction function() {
        return [this](const DeviceFilter& f, QWidget*, const DiscoverOptions& options) {
            ++calls;
            filter = f;
            msg = options.msg;
            return answer;
        };
    }
};

class WavemeterChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        wavemeter = std::make_shared<sim::SimWavemeter>();
        // The end-to-end test compares a wavelength to six decimals, so the simulated reading must
        // not wander.
        wavemeter->set_wander(0);
        server = std::make_unique<sim::SimServer>(wavemeter);
        server->start();
        // Built after start(), when the port the server listens on is known.
        address = QStringLiteral("127.0.0.1:%1").arg(server->port());
    }

    SettingsSandbox settings;
    std::shared_ptr<sim::SimWavemeter> wavemeter;
    std::unique_ptr<sim::SimServer> server;
    QString address;
    FakeDiscoverer discoverer;
};

}  // namespace

TEST(WavemeterOption, IsTakenOutOfTheArguments) {
    struct Case {
        QStringList in;
        std::optional<QString> address;
        QStringList rest;
    };
    // Both spellings, "--qnt X" and "--qnt=X", are removed together with their value. A lone "-"
    // counts as a value although it begins with a dash, and a "--qnt" at the end is removed but
    // yields no address. Other options, such as "-style", keep their place and order.
    const Case cases[] = {
        {{"COM3", "--qnt", "127.0.0.1:7803"}, "127.0.0.1:7803", {"COM3"}},
        {{"--qnt=10.0.0.5", "--juv", "COM3"}, "10.0.0.5", {"--juv", "COM3"}},
        {{"--juv", "--qnt", "-", "127.0.0.1"}, "-", {"--juv", "127.0.0.1"}},
        {{"COM3", "-style", "fusion"}, std::nullopt, {"COM3", "-style", "fusion"}},
        {{"COM3", "--qnt"}, std::nullopt, {"COM3"}},
    };
    for (const Case& c : cases) {
        // A copy, because the function edits the list it is given and c.in is still needed for the
        // failure text.
        QStringList args = c.in;
        EXPECT_EQ(take_wavemeter_option(args), c.address) << c.in.join(' ').toStdString();
        EXPECT_EQ(args, c.rest) << c.in.join(' ').toStdString();
    }

    // The overload for main()'s arguments takes writable char pointers, which string literals
    // cannot supply, so byte arrays hold the text. It closes the gap in argv itself: argc goes
    // from 5 to 3, and "COM3" moves from slot 4 to slot 2.
    QByteArray a0("kpx_app"), a1("--juv"), a2("--qnt"), a3("127.0.0.1:7803"), a4("COM3");
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    int argc = 5;
    EXPECT_EQ(take_wavemeter_option(argc, argv), QString("127.0.0.1:7803"));
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "kpx_app");
    EXPECT_STREQ(argv[1], "--juv");
    EXPECT_STREQ(argv[2], "COM3");
}

TEST_F(WavemeterChoiceTest, ANamedAddressOpensWithoutTheDiscoverer) {
    auto device = choose_wavemeter(address, nullptr, discoverer.function());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->info_dict().type, "QNT");
    EXPECT_EQ(discoverer.calls, 0);

    // The address "-" means no wavemeter at all: the result is null and the operator is not asked.
    EXPECT_FALSE(choose_wavemeter(QStringLiteral("-"), nullptr, discoverer.function()));
    EXPECT_EQ(discoverer.calls, 0);
}

TEST_F(WavemeterChoiceTest, TheSettingIsUsedWhenTheCommandLineNamesNone) {
    QSettings().setValue(WAVEMETER_SETTING, address);
    auto device = choose_wavemeter(std::nullopt, nullptr, discoverer.function());
    ASSERT_TRUE(device);
    EXPECT_EQ(discoverer.calls, 0);
    // The command line wins over the setting.
    EXPECT_FALSE(choose_wavemeter(QStringLiteral("-"), nullptr, discoverer.function()));
}

TEST_F(WavemeterChoiceTest, WithoutAnAddressTheDiscovererLooksForWavemeters) {
    EXPECT_FALSE(choose_wavemeter(std::nullopt, nullptr, discoverer.function()));  // cancelled
    ASSERT_EQ(discoverer.calls, 1);
    EXPECT_EQ(discoverer.filter, DeviceFilter(QStringList{"QNT"}));
    EXPECT_EQ(discoverer.msg, "Factory mode: Please select QNT");

    // With a device to hand back, the result must be that very object: comparing shared pointers
    // compares addresses, so a second device opened on the same address would fail here.
    discoverer.answer = std::make_shared<JUVDevice>(address);
    EXPECT_EQ(choose_wavemeter(std::nullopt, nullptr, discoverer.function()), discoverer.answer);
}

// A failing "--qnt ADDRESS" once opened the discoverer, which then swept the network although
// the operator had named the unit; a failing remembered address still offers the discoverer.
TEST_F(WavemeterChoiceTest, AnAddressThatFailsIsReportedAndOnlyTheSettingFallsBackToTheDiscoverer) {
    // The address keeps its port but nothing listens there any more, so connecting to it fails.
    server->stop();
    struct Case {
        const char* source;
        bool from_command_line;
        const char* next_step;
        int discoverer_calls;
    };
    const Case cases[] = {
        {"command line", true, "Going on without a wavemeter.", 0},
        {"setting", false, "Choose one in the discoverer.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Both rows share the fixture's fake, so its count starts again for each.
        discoverer.calls = 0;
        QSettings().setValue(WAVEMETER_SETTING, c.from_command_line ? QString() : address);
        // One recorder for each row, so the check for a single box does not count the box of the
        // row before.
        MsgboxRecorder boxes;
        const auto named = c.from_command_line ? std::optional<QString>(address) : std::nullopt;
        // Null in both rows: the setting's row does reach the discoverer, but the fake has no
        // answer to give.
        EXPECT_FALSE(choose_wavemeter(named, nullptr, discoverer.function()));
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_TRUE(boxes.records[0].text.contains("Failed to connect to wavemeter " + address))
            << boxes.records[0].text.toStdString();
        EXPECT_TRUE(boxes.records[0].text.contains(c.next_step)) << boxes.records[0].text.toStdString();
        EXPECT_EQ(discoverer.calls, c.discoverer_calls);
    }
}

// The simulated wavemeter beside a driver on loopback: the "QNT" filter lists the wavemeter only.
TEST_F(WavemeterChoiceTest, DiscoveryOnLoopbackFindsTheWavemeterOnly) {
    auto driver = std::make_shared<sim::SimDriver>();
    sim::SimServer driver_server(driver, "127.0.0.2");
    driver_server.start();
    // Discovery probes one port on every address, so both servers must share it. The wavemeter
    // therefore takes the driver's port on another loopback address.
    sim::SimServer wavemeter_server(wavemeter, "127.0.0.3", driver_server.port());
    wavemeter_server.start();

    DiscoveryEnvironment env;
    // The sweep covers the /24 of each local address, here 127.0.0.x, which holds both the driver
    // at .2 and the wavemeter at .3.
    env.local_addresses = QList<QHostAddress>{QHostAddress("127.0.0.1")};
    env.broadcast_address = QHostAddress("127.255.255.255");
    env.bind_address = QHostAddress("127.0.0.1");
    env.probe_port = driver_server.port();
    // No time is given to broadcast answers, so the sweep has to find the device.
    env.broadcast_window = 0;
    env.sweep_timeout = 0.5;
    QStringList found;
    find_eth([&found](const DeviceFind& f) { found << f.address + " " + f.info; },
             QStringList{WAVEMETER_FILTER}, QString(), {}, env);
    EXPECT_EQ(found, QStringList{QStringLiteral("127.0.0.3:%1 QNT QNTW-FZ4-R2 2.1.0 Sim Wavemeter QNT00017")
                                     .arg(driver_server.port())});
}

// kpx-sim's wavemeter on an address of its own answers the discovery broadcast.
TEST(KpxSimWavemeter, AnswersTheBroadcastFromItsOwnAddress) {
    QProcess sim;
    // Port 0 lets the system pick free ports, so the real ones have to be read from the
    // simulator's output below.
    sim.start(KPX_SIM_EXE, {"--host", "127.0.0.2", "--port", "0", "--qnt", "--qnt-host", "127.0.0.3",
                            "--qnt-port", "0", "--udp", "--udp-port", "0"});
    ASSERT_TRUE(sim.waitForStarted());
    static const QRegularExpression qnt(QStringLiteral("QNT simulator listening on 127\\.0\\.0\\.3:(\\d+)"));
    static const QRegularExpression udp(QStringLiteral("answering discovery on [0-9.]+:(\\d+)"));
    QString out;
    // The output can arrive in pieces, so it is gathered until the discovery line is complete
    // enough to match. Should the simulator exit or stay silent for 5 s, waitForReadyRead returns
    // false and the assertion below prints what was received.
    while (!udp.match(out).hasMatch() && sim.waitForReadyRead(5000))
        out += QString::fromUtf8(sim.readAllStandardOutput());
    const auto q = qnt.match(out);
    const auto u = udp.match(out);
    ASSERT_TRUE(q.hasMatch() && u.hasMatch()) << out.toStdString();

    DiscoveryEnvironment env;
    env.local_addresses = QList<QHostAddress>{QHostAddress("127.0.1.1")};  // another /24
    env.broadcast_address = QHostAddress("127.255.255.255");
    env.bind_address = QHostAddress("127.0.0.1");
    env.broadcast_port = static_cast<quint16>(u.captured(1).toUInt());
    env.probe_port = static_cast<quint16>(q.captured(1).toUInt());
    env.broadcast_window = 1.0;
    env.sweep_timeout = 0.05;
    QStringList found;
    find_eth([&found](const DeviceFind& f) { found << f.address; }, QStringList{WAVEMETER_FILTER},
             QString(), {}, env);
    sim.terminate();
    sim.waitForFinished();
    EXPECT_EQ(found, QStringList{"127.0.0.3:" + q.captured(1)});
}

TEST_F(WavemeterChoiceTest, TheBoxShowsTheWorkersReadingsEndToEnd) {
    wavemeter->set_frequency(384.23);
    // The chooser has already run when the constructor returns, as the check of qnt() shows, so
    // the device is opened in this thread before the worker moves.
    QNTWorker worker(true, wavemeter_chooser(address, nullptr, discoverer.function()));
    ASSERT_TRUE(worker.qnt());
    QNTLayoutBox box;
    // Automatic connections pick their kind when the signal is emitted. Once the worker lives in
    // its own thread these calls are queued, and the box's widgets are touched in this thread
    // only.
    QObject::connect(&worker, &QNTWorker::got_frequency, &box, &QNTLayoutBox::show_frequency);
    QObject::connect(&worker, &QNTWorker::got_fringes, &box, &QNTLayoutBox::show_fringes);
    QObject::connect(&worker, &QNTWorker::got_qnt_error, &box, &QNTLayoutBox::show_error);
    QThread thread;
    // An object can be pushed only from the thread it lives in, so this comes before the start.
    // The started signal then makes run() execute in the new thread.
    worker.moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, &worker, &QNTWorker::run);
    thread.start();

    // The speed of light over 384.23 THz gives 299792.458 / 384.23 = 780.242193 nm. The macro
    // processes events while it waits, without which the queued readings would never reach the
    // box.
    QTRY_COMPARE_WITH_TIMEOUT(box.frequency_THz->text(), QString("780.242193 nm (vac)"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(box.qnt_plots[3]->dataCount(), 497, kWaitMs);

    // The wavemeter's own error text replaces the wavelength; a local failure leaves it.
    wavemeter->set_fault_for("WAVE,THZ", sim::Fault::ErrorReply);
    QTRY_COMPARE_WITH_TIMEOUT(box.frequency_THz->text(), QString("Simulated failure"), kWaitMs);
    wavemeter->clear_faults();
    wavemeter->set_light(0.1);
    // Collected in this thread (the connection to the box's context is queued), not in the
    // worker's as a QSignalSpy would.
    QStringList errors;
    QObject::connect(&worker, &QNTWorker::got_qnt_error, &box, [&errors](const QString& e) { errors << e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, kWaitMs));
    EXPECT_EQ(errors.last(), "Underexposed");
    // Delivers whatever is still queued for the box before its text is compared, so a late change
    // would be noticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(box.frequency_THz->text(), "Simulated failure");

    // The order matters: abort() asks run() to finish, quit() ends the event loop that run()
    // returns to, and wait() makes sure the thread is done. Only then may this thread close the
    // wavemeter, and only then may the QThread be destroyed, since destroying a running one aborts
    // the program.
    worker.abort();
    thread.quit();
    ASSERT_TRUE(thread.wait(kWaitMs));
    worker.close_qnt();
}
