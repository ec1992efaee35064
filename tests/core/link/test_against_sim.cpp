// The device link against the simulated driver over real TCP and pseudo-terminal links:
// concurrent use from several threads, closing under a running exchange, and every kind of
// malformed reply ending in its error with the link still usable afterwards.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <future>
#include <thread>

#include "core/link/juvdevice.h"
#include "sim/sim_driver.h"
#include "sim/sim_serial.h"
#include "sim/sim_server.h"

namespace {

// Every test below runs once for each of these links.
enum class Via { Tcp, Pty };

class AgainstSim : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        if (GetParam() == Via::Tcp) {
            // Port 0 lets the system pick a free port, so the address can be built only after
            // start().
            server = std::make_unique<sim::SimServer>(driver, "127.0.0.1", 0);
            server->start();
            address = QStringLiteral("127.0.0.1:%1").arg(server->port());
        } else {
            serial = std::make_unique<sim::SimSerial>(driver);
            serial->start();
            address = QString::fromStdString(serial->path());
        }
    }
    // The timeout is in seconds. Each test opens its own device, so it can choose a long or a
    // short one.
    std::unique_ptr<JUVDevice> open(double timeout = 1.0) {
        return std::make_unique<JUVDevice>(address, std::nullopt, timeout);
    }

    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::unique_ptr<sim::SimSerial> serial;
    QString address;
};

TEST_P(AgainstSim, ThreadsSharingOneDeviceNeverMixTheirExchanges) {
    auto dev = open();
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    // Each thread asks something whose reply has a form no other thread's reply has.
    const std::vector<std::function<bool()>> askers = {
        [&] { return dev->ask("TSET").text().endsWith(" C"); },
        [&] { return dev->ask("ISET").text().endsWith(" mA"); },
        [&] { return dev->ask_dict("SLAVE,STATUS").contains("LOCK"); },
        [&] { return dev->ask_bin("SLAVE,SCAN").size() == 4 * sim::SimDriver::kDefaultScanPoints; },
    };
    std::vector<std::thread> threads;
    for (const auto& ask : askers)
        threads.emplace_back([&, ask] {
            for (int i = 0; i < 60; ++i) {
                try {
                    if (!ask()) ++wrong;
                } catch (const std::exception&) {
                    // Caught here because an exception that leaves a thread's function ends the
                    // whole program.
                    ++wrong;
                }
                ++done;
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads with 60 rounds each; failed rounds are counted too, so this only shows that no
    // thread stopped early.
    EXPECT_EQ(done.load(), 240);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(AgainstSim, CloseDuringExchangesFailsThemCleanly) {
    // The timeout is longer than the 2 s allowed below, so an exchange that merely timed out could
    // not pass for one ended by close().
    auto dev = open(3.0);
    driver->set_fault_for("TEC,TEMP", sim::Fault::Stall);
    std::atomic<bool> stop{false};
    auto worker = std::async(std::launch::async, [&] {
        QString last;
        // Errors alone do not end the loop. It leaves once the device reports that it is no longer
        // connected, so `last` is the error seen after the close.
        while (!stop) {
            try {
                dev->ask("TEC,TEMP");
            } catch (const std::exception& e) {
                last = QString::fromUtf8(e.what());
                if (!dev->connected()) break;
            }
        }
        return last;
    });
    // Gives the other thread time to be waiting inside the stalled exchange when the device
    // closes.
    QThread::msleep(50);
    dev->close();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(2)), std::future_status::ready);  // not 3 s
    stop = true;
    EXPECT_EQ(worker.get(), "Not connected");
    driver->clear_faults();
    // Closing is not final: the same object can connect again.
    dev->reconnect();
    EXPECT_EQ(dev->info().at(0), "KPX");
}

struct BadReply {
    const char* name;
    sim::Fault fault;
    std::function<void(JUVDevice&)> exchange;
    const char* error;  // nullptr: the exchange returns, with the reply as the link got it
};

TEST_P(AgainstSim, MalformedRepliesEndInTheirErrorAndTheLinkStaysUsable) {
    // Several cases run into the timeout on purpose, so it is kept short.
    auto dev = open(0.3);
    const bool tcp = GetParam() == Via::Tcp;
    const std::vector<BadReply> cases = {
        {"dictionary without colon", sim::Fault::Garbage, [](JUVDevice& d) { d.ask_dict("SLAVE,STATUS"); }, "Not a dictionary"},
        {"value that is no number", sim::Fault::Garbage, [](JUVDevice& d) { d.ask_val("TEC,TEMP"); }, "could not convert string to float"},
        {"unit mismatch", sim::Fault::None, [](JUVDevice& d) { d.ask_val("TSET", "mA"); }, "Units mismatch"},
        {"bytes that are not UTF-8", sim::Fault::InvalidUtf8, [](JUVDevice& d) { d.ask_val("ISET", "mA"); }, "could not convert"},
        {"binary block that stops short", sim::Fault::ShortBinary, [](JUVDevice& d) { d.ask_bin("SLAVE,SCAN"); }, "timed out"},
        {"error reply", sim::Fault::ErrorReply, [](JUVDevice& d) { d.cmd("TEC,ON"); }, "Simulated failure"},
        {"no reply at all", sim::Fault::Stall, [](JUVDevice& d) { d.ask("ISET"); }, "timed out"},
        {"half a line, then silence", sim::Fault::HalfLine, [](JUVDevice& d) { d.ask_dict("SLAVE,STATUS"); }, nullptr},
        {"a reply that never ends", sim::Fault::EndlessReply, [](JUVDevice& d) { d.ask("ISET"); }, "Reply longer than 262144 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for no particular command, so it meets whichever one the case sends.
        driver->set_fault(c.fault);
        try {
            c.exchange(*dev);
            // Reached only when nothing was thrown, which is right just for the case without an
            // error text.
            EXPECT_EQ(c.error, nullptr) << "no error";
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        driver->clear_faults();
        // Bytes left over from the bad reply would be read as the start of this one, and the first
        // key would not be LOCK.
        EXPECT_EQ(dev->ask_dict("SLAVE,STATUS").keys().value(0), "LOCK");
    }
    if (tcp) {
        // A peer that drops the connection mid-exchange: a network error at once, and the
        // reconnection that a caller makes on it brings the link back.
        driver->set_fault(sim::Fault::Drop);
        try {
            dev->ask("ISET");
            FAIL();
        } catch (const NetworkError& e) {
            // Cleared before reconnecting, since the reconnection has an exchange of its own that
            // the fault could drop again.
            driver->clear_faults();
            EXPECT_TRUE(reconnectException(e, *dev));
        }
        EXPECT_DOUBLE_EQ(dev->ask_val("TSET", "C"), dev->ask_val("TSET"));
    }
}

TEST_P(AgainstSim, SetPointsReadBackThroughTheLink) {
    auto dev = open();
    dev->cmd("ISET,123.500000 mA");
    EXPECT_DOUBLE_EQ(dev->ask_val("ISET", "mA"), 123.5);
    // The driver answers in mA and the link converts to the unit asked for: 123.5 mA is 0.1235 A.
    // A unit of another kind is an error, as with TSET in mA above.
    EXPECT_DOUBLE_EQ(dev->ask_val("ISET", "A"), 0.1235);
    dev->cmd("TSET,24.250000");
    EXPECT_DOUBLE_EQ(dev->ask_val("TSET", "C"), 24.25);
    EXPECT_EQ(dev->info_dict().type, "KPX");
    EXPECT_EQ(dev->versions().value("UC"), "1.4.3");
}

// The last argument names the runs, so a failure shows Tcp or Pty instead of an index.
INSTANTIATE_TEST_SUITE_P(BothLinks, AgainstSim, ::testing::Values(Via::Tcp, Via::Pty),
                         [](const auto& info) { return info.param == Via::Tcp ? "Tcp" : "Pty"; });

}  // namespace
