// The status poller against the simulated driver (and, for replies the simulator never sends,
// a scripted peer): cycles, lock edges, failure counting, recovery and stopping.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>

#include "core/laser/kpx_worker.h"
#include "queued_spy.h"
#include "scripted_peer.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"
#include "thread_handoff.h"

namespace {

// Records the worker's signals in the order they come.
struct SignalLog {
    // The connections name no receiver object, so each lambda runs at once in the thread that
    // emits, and `order` holds the true order of emission. The lambdas keep `this`, so the log has
    // to stay alive as long as the worker can emit.
    explicit SignalLog(KPXWorker& w) {
        QObject::connect(&w, &KPXWorker::got_scan, [this](const Scan& s) {
            order << "scan";
            scans << s;
        });
        QObject::connect(&w, &KPXWorker::lock_changed, [this](bool l) { order << (l ? "lock" : "unlock"); });
        // A report is entered in both lists, so its place can be checked against scans and lock
        // edges in `order` and against the link's state in `link_order`.
        QObject::connect(&w, &KPXWorker::got_report, [this](const Report& r) {
            order << "report";
            link_order << "report";
            reports << r;
        });
        QObject::connect(&w, &KPXWorker::ask_iap, [this] { order << "ask_iap"; });
        QObject::connect(&w, &KPXWorker::reconnected, [this] { order << "reconnected"; });
        QObject::connect(&w, &KPXWorker::finished, [this] { order << "finished"; });
        // Kept apart from `order`: the link's state next to the reports.
        QObject::connect(&w, &KPXWorker::link_lost, [this](const QString& why) {
            link_order << "link_lost";
            lost_reasons << why;
        });
        QObject::connect(&w, &KPXWorker::link_restored, [this] { link_order << "link_restored"; });
    }
    // Empties `order` only. The reports, scans, reasons and `link_order` keep growing over the
    // whole test, which is why tests read their last() entries.
    QStringList take() {
        QStringList o = order;
        order.clear();
        return o;
    }
    QStringList order;
    QVector<Report> reports;
    QVector<Scan> scans;
    QStringList lost_reasons;
    QStringList link_order;
};

class Poller : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        driver->set_time_scale(0.0);
        server = std::make_unique<sim::SimServer>(driver);
        // Started before the device is made, because the address needs the port the server listens
        // on.
        server->start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()));
        worker = std::make_unique<KPXWorker>(device, false);
        // Attached before the first query, so no signal is missed. Most tests then call query() or
        // run() directly, in the test's own thread.
        log = std::make_unique<SignalLog>(*worker);
    }
    // Compares whole lines, so "TEMP" does not count "TEC,TEMP". Tests that count "info" take a
    // number first and compare with it, since connecting may already have asked.
    int count_received(const std::string& command) {
        int n = 0;
        for (const auto& line : driver->received()) n += line == command;
        return n;
    }

    // Members are destroyed from the last to the first, so the worker goes before the server and
    // the driver it polls.
    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<KPXWorker> worker;
    std::unique_ptr<SignalLog> log;
};

TEST_F(Poller, OneCycleReadsEverythingInOrderAndTypesTheReport) {
    // Forgets what was received while connecting, so that the list below is one cycle and nothing
    // else.
    driver->clear_received();
    worker->query();
    // The first SLAVE,STATUS and TEMP are the probe, where a failure is counted; the status is
    // then asked again for the report. SLAVE,SCAN closes the cycle because the driver is not
    // locked.
    const std::vector<std::string> want = {"SLAVE,STATUS", "TEMP",         "SLAVE,STATUS", "TEC,ONOFF",
                                           "CURRENT,ONOFF", "ISET",        "TSET",         "RAMP,SPAN",
                                           "CURRENT,BIAS", "SLAVE,THRESH", "CURRENT,MOD",  "TEC,TEMP",
                                           "SLAVE,SCAN"};
    EXPECT_EQ(driver->received(), want);
    EXPECT_EQ(log->take(), (QStringList{"scan", "report"}));
    const Report& r = log->reports.last();
    EXPECT_EQ(r.keys().mid(0, 3), (QStringList{"LOCK", "KPX", "PDV"}));
    EXPECT_EQ(r.value("LOCK").userType(), QMetaType::Int);
    EXPECT_EQ(r.value("ISET").toDouble(), 120.0);
    EXPECT_EQ(r.value("RAMP").toDouble(), 30.0);
    EXPECT_EQ(r.value("TEC_ONOFF").toString(), "OFF");
    // TEMP stays the driver's text, unlike ISET and RAMP, which are read as numbers here.
    EXPECT_EQ(r.value("TEMP").toString(), "22.0");
    EXPECT_EQ(r.value("TEMP").userType(), QMetaType::QString);
    EXPECT_EQ(log->scans.last().size(), sim::SimDriver::kDefaultScanPoints);
    EXPECT_EQ(worker->scan_data()->size(), sim::SimDriver::kDefaultScanPoints);
    EXPECT_EQ(worker->status_values().keys(), r.keys());
}

TEST_F(Poller, AlreadyLockedAtStartGivesOneScanAndALockEdgeBeforeTheReport) {
    driver->set_lock_code(0xA);
    // The worker begins as not locked, so a first status that is locked already counts as an edge
    // and still brings one scan.
    worker->query();
    EXPECT_EQ(log->take(), (QStringList{"scan", "lock", "report"}));
    EXPECT_TRUE(worker->locked);
    // 0xA is 0x8 + 0x2, and this field holds the 0x8 part.
    EXPECT_EQ(worker->locked_and_stable, 8);
    worker->query();  // still locked: no scan, no edge
    EXPECT_EQ(log->take(), (QStringList{"report"}));
}

TEST_F(Poller, LockCodesWithoutLockBitsAndTheTwoToTenChange) {
    // Neither 0x1 nor 0x10 contains 0x2 or 0x8, so the worker keeps scanning and only stores the
    // code in `status`.
    for (int code : {0x1, 0x10}) {
        driver->set_lock_code(code);
        worker->query();
        EXPECT_EQ(log->take(), (QStringList{"scan", "report"})) << code;
        EXPECT_FALSE(worker->locked);
        EXPECT_EQ(worker->status, code);
    }
    driver->set_lock_code(0x2);
    worker->query();
    EXPECT_EQ(log->take(), (QStringList{"scan", "lock", "report"}));
    // From 0x2 to 0xA the laser stays locked and only the 0x8 bit is added, so there is no second
    // edge and no scan; the change shows in STABLE alone.
    driver->set_lock_code(0xA);
    worker->query();
    EXPECT_EQ(log->take(), (QStringList{"report"}));
    EXPECT_TRUE(worker->locked);
    EXPECT_EQ(log->reports.last().value("STABLE").toInt(), 8);
    driver->set_lock_code(0x0);
    worker->query();
    EXPECT_EQ(log->take(), (QStringList{"scan", "unlock", "report"}));
    EXPECT_FALSE(worker->locked);
}

TEST_F(Poller, EveryFourthFailedProbeReconnectsEvenWhenNotConsecutive) {
    const int infos = count_received("info");
    // The fault lasts for one query only, so good and failed probes can be mixed freely.
    auto failing_probe = [&] {
        driver->set_fault_for("TEMP", sim::Fault::ErrorReply);
        worker->query();
        driver->clear_faults();
    };
    for (int i = 0; i < 3; ++i) failing_probe();
    EXPECT_TRUE(log->take().isEmpty());  // no report from a failed probe
    // Two good cycles between the third and the fourth failure: if a success reset the count, the
    // next failure would be the first again and no reconnection would follow.
    worker->query();
    worker->query();
    EXPECT_EQ(log->take().count("report"), 2);
    EXPECT_EQ(count_received("info"), infos);
    failing_probe();
    EXPECT_EQ(count_received("info"), infos + 1);  // the reconnection's check
}

// A link the driver has closed used to wait for three more failed probes (a second of
// polling lost after the driver was back).
TEST_F(Poller, ProbeReconnectsAtOnceWhenTheDriverClosedTheLink) {
    const int infos = count_received("info");
    // An error reply leaves the link open and is only counted; a drop closes it, so here the very
    // first failure has to reconnect. The fault names SLAVE,STATUS, which leaves "info" free to
    // answer.
    driver->set_fault_for("SLAVE,STATUS", sim::Fault::Drop);
    worker->query();
    EXPECT_TRUE(log->take().isEmpty());
    EXPECT_EQ(count_received("info"), infos + 1);  // the reconnection's check
    driver->clear_faults();
    worker->query();
    EXPECT_EQ(log->take().count("report"), 1);
}

// A dead link used to be invisible to the window and logged several lines per cycle.
TEST_F(Poller, LostLinkIsAnnouncedOncePerEpisodeAndItsEndBeforeTheNextReport) {
    driver->set_fault_for("TEMP", sim::Fault::ErrorReply);
    // Three failures stay below the fourth, at which the worker would reconnect, so this is one
    // episode on one connection.
    for (int i = 0; i < 3; ++i) worker->query();
    EXPECT_EQ(log->link_order, QStringList{"link_lost"});
    EXPECT_TRUE(log->lost_reasons.first().contains("Simulated failure")) << log->lost_reasons.first().toStdString();
    driver->clear_faults();
    worker->query();
    worker->query();
    EXPECT_EQ(log->link_order, (QStringList{"link_lost", "link_restored", "report", "report"}));
}

// The report's "KPX" is the laser current set point, whether or not the current is on.
TEST_F(Poller, KpxIsTheCurrentSetPoint) {
    worker->query();
    ASSERT_EQ(log->reports.size(), 1);
    const Report& r = log->reports.last();
    EXPECT_DOUBLE_EQ(r.value("KPX").toString().toDouble(), r.value("ISET").toDouble());
    EXPECT_DOUBLE_EQ(r.value("ISET").toDouble(), 120.0);
}

TEST_F(Poller, UnknownCommandStopsPollingOnlyAfterTheProbe) {
    // During the probe it only counts as a failed probe.
    driver->set_fault_for("TEMP", sim::Fault::FirmwareUpdate);
    worker->query();
    EXPECT_TRUE(log->take().isEmpty());
    driver->clear_faults();

    // CURRENT,ONOFF is asked after the probe, so this time the error is not counted: run() emits
    // ask_iap and ends by itself.
    driver->set_fault_for("CURRENT,ONOFF", sim::Fault::FirmwareUpdate);
    worker->run();
    EXPECT_EQ(log->take(), (QStringList{"ask_iap", "finished"}));

    // A later run polls again.
    driver->clear_faults();
    // run() loops until it is told to stop. The handler runs inside the emission, in the same
    // thread, so the abort takes effect after one report; without it the call below would not
    // return.
    QObject::connect(worker.get(), &KPXWorker::got_report, worker.get(), [this] { worker->abort(); });
    worker->run();
    EXPECT_EQ(log->take(), (QStringList{"scan", "report", "finished"}));
}

TEST_F(Poller, EmptyScanIsStillAScan) {
    // Zero points is a valid reply, so the signal comes with an empty vector, unlike a malformed
    // scan, which gives no signal.
    driver->set_scan_points(0);
    worker->query();
    EXPECT_EQ(log->take(), (QStringList{"scan", "report"}));
    EXPECT_TRUE(log->scans.last().isEmpty());
}

TEST_F(Poller, ResetConnectionReconnectsAndPollingGoesOn) {
    // CURRENT,MOD comes after the probe and before the scan, so the broken cycle leaves neither
    // scan nor report in the list.
    driver->set_fault_for("CURRENT,MOD", sim::Fault::Drop);
    QObject::connect(worker.get(), &KPXWorker::reconnected, worker.get(), [this] {
        // Cleared as soon as the link is back; otherwise the next cycle would be dropped at the
        // same command.
        driver->clear_faults();
    });
    QObject::connect(worker.get(), &KPXWorker::got_report, worker.get(), [this] { worker->abort(); });
    worker->run();
    EXPECT_EQ(log->take(), (QStringList{"reconnected", "scan", "report", "finished"}));
}

TEST_F(Poller, ClosingTheDeviceStopsThePollerInItsThread) {
    QThread thread;
    ThreadHandoff handoff(thread);
    // Moved before the thread starts, so that `started` calls run() in the new thread and not in
    // this one.
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker.get(), &KPXWorker::run);
    QueuedSpy reports(worker.get(), &KPXWorker::got_report);
    QueuedSpy finished(worker.get(), &KPXWorker::finished);
    thread.start();
    // One report proves the poller is in its loop before the device is taken away.
    ASSERT_TRUE(reports.wait(5000));
    // What the window does when it closes: the worker loses the device, then the link closes.
    worker->set_dev(nullptr);
    device->close();
    ASSERT_TRUE(finished.wait_any(5000));
    // run() occupies the thread until it returns, so its event loop can act on quit() only after
    // `finished`.
    thread.quit();
    ASSERT_TRUE(thread.wait(5000));
    handoff.joined();
    EXPECT_FALSE(thread.isRunning());
}

// Replies the simulator never sends.
TEST(PollerBadReplies, LockCodeNotHexAndScanNotWholeFloats) {
    // The peer's lambda reads this by reference, so assigning it later changes the next status
    // reply.
    std::string status = "LOCK:zz,KPX:1.0,PDV:0.5";
    ScriptedPeer peer(ScriptedPeer::Kind::Tcp, [&](const std::string& line) -> ScriptedPeer::Answer {
        if (line == "info") return {"KPX KPXD-ILD-R3 1.4.3 Sim KPX1\r\n"};
        if (line == "SLAVE,STATUS") return {status + "\r\n"};
        // The length is given because the text contains zero bytes: four bytes for the count 5,
        // then five bytes, which do not divide into 4-byte floats.
        if (line == "SLAVE,SCAN") return {std::string("\x05\0\0\0abcde", 9)};
        if (line == "TEC,ONOFF" || line == "CURRENT,ONOFF") return {"ON\r\n"};
        if (line == "CURRENT,MOD") return {"1\r\n"};
        return {"1.5 mA\r\n"};
    });
    auto device = std::make_shared<JUVDevice>(QString::fromStdString(peer.address()));
    KPXWorker worker(device, false);
    SignalLog log(worker);
    // A lock code that is not hex leaves query() as an exception and is not swallowed as a failed
    // probe.
    EXPECT_THROW(worker.query(), ValueError);
    status = "LOCK:0000,KPX:1.0,PDV:0.5";
    worker.query();
    // Nothing was taken since the start, so this also shows that the query that threw emitted no
    // signal.
    EXPECT_EQ(log.take(), (QStringList{"report"}));  // the bad scan is dropped
    EXPECT_TRUE(worker.scan_data()->isEmpty());
}

TEST(ShortestDecimal, ReadsBackWithAPoint) {
    EXPECT_EQ(shortest_decimal(25.0), "25.0");
    EXPECT_EQ(shortest_decimal(25.03), "25.03");
    // The sum is not the double nearest to 0.3, so it takes all these digits to read back the same
    // value.
    EXPECT_EQ(shortest_decimal(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(shortest_decimal(-3.5), "-3.5");
}

}  // namespace
