// The factory worker's analyser side against the simulated analyser: connecting with the
// identity check, cycles, malformed scans, fitting from the panel, disconnecting, the loop.
#include "factory_fixture.h"

#include "../sim/sim_test_client.h"
#include "core/laser/kpx_common.h"

namespace {

class AnalyserWorker : public FactoryFixture {};

}  // namespace

TEST_F(AnalyserWorker, NoAnalyserIsQuietAtStartAndReportedWhenAskedFor) {
    list_analyser(false);
    make_worker();  // the constructor's attempt reaches nobody
    EXPECT_FALSE(worker->ee_open());
    EXPECT_FALSE(worker->eagle_eye_data().ee_connected);
    worker->connect_eagle_eye(true);
    EXPECT_EQ(window->errors, QStringList{"No EagleEye found"});
    ASSERT_EQ(window->records.size(), 1);
    EXPECT_FALSE(window->records.last().ee_connected);
    EXPECT_TRUE(analyser->received().empty());
}

TEST_F(AnalyserWorker, ConnectingChecksTheIdentityThenSetsTheModes) {
    make_worker();
    EXPECT_TRUE(worker->ee_open());
    EXPECT_TRUE(worker->eagle_eye_data().ee_connected);
    EXPECT_EQ(analyser->received(), (std::vector<std::string>{"IDN?", "CAV:MODE 1", "WAV:MODE 11"}));
    EXPECT_EQ(worker->ee_identity(), sim::SimAnalyser::kIdentity);
}

TEST_F(AnalyserWorker, QueuedErrorIsClearedAndTheIdentityAskedAgain) {
    // Another client leaves the analyser with an error queued.
    simtest::TcpClient other(analyser_server->port());
    EXPECT_EQ(other.ask("WAV:MAX?").rfind("!ERROR", 0), 0u);
    analyser->clear_received();
    make_worker();
    EXPECT_TRUE(worker->eagle_eye_data().ee_connected);
    EXPECT_EQ(analyser->received(),
              (std::vector<std::string>{"IDN?", "ERR:CL", "IDN?", "CAV:MODE 1", "WAV:MODE 11"}));
}

TEST_F(AnalyserWorker, ForeignInstrumentStaysOpenButUnconfirmedWithoutAMessage) {
    analyser->set_identity("Bench Oscilloscope,MODEL 5,1.0");
    make_worker();
    worker->connect_eagle_eye(true);
    EXPECT_TRUE(worker->ee_open());
    EXPECT_FALSE(worker->eagle_eye_data().ee_connected);
    EXPECT_TRUE(window->errors.isEmpty());
    EXPECT_EQ(analyser_count("CAV:MODE 1"), 0);
}

TEST_F(AnalyserWorker, CycleJudgesTheScanAndFaintScansKeepTheCurves) {
    laser_on(lock_point());  // inside the single-mode range
    make_worker();
    worker->measure();
    ASSERT_EQ(window->records.size(), 1);
    const EagleEyeData first = window->records.last();
    EXPECT_EQ(first.raw_data.size(), 1000);
    EXPECT_EQ(first.fitted_data.size(), 1000);
    EXPECT_EQ(first.residuals.size(), 1000);
    EXPECT_TRUE(first.ee_status);
    EXPECT_TRUE(worker->ee_cap().has_value());
    EXPECT_NEAR(worker->ee_polyfit()[0], analyser->optics().spacing, 1.0);

    // Outside the range: side modes, verdict false.
    device->cmd(QString::asprintf("ISET,%f mA", lock_point() + 3));
    worker->measure();
    EXPECT_FALSE(window->records.last().ee_status);
    EXPECT_GT(*std::max_element(window->records.last().residuals.begin(),
                                window->records.last().residuals.end()), 0.0);

    // No light: too faint to judge; the curves stay as they were.
    const EagleEyeData before = window->records.last();
    device->cmd("CURRENT,OFF");
    worker->measure();
    const EagleEyeData& faint = window->records.last();
    EXPECT_FALSE(faint.ee_status);
    EXPECT_EQ(faint.raw_data.size(), 1000);
    EXPECT_EQ(faint.fitted_data, before.fitted_data);
    EXPECT_EQ(faint.residuals, before.residuals);
}

TEST_F(AnalyserWorker, MalformedScansEmptyTheRawCurveAndTheLoopGoesOn) {
    laser_on(lock_point());
    make_worker();
    worker->measure();
    ASSERT_TRUE(window->records.last().ee_status);
    struct Case {
        const char* reply;
        bool err_cl;
    };
    const Case cases[] = {
        {"WAV:MAX 0.1 0.2 0.3", false},      // no quotes
        {"WAV:MAX \"0.1 0.2 abc\"", false},  // not a number
        {"WAV:MAX \"\"", false},             // nothing between the quotes
        {"!ERROR -200,Execution error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        analyser->set_scan_reply(std::string(c.reply));
        analyser->clear_received();
        worker->measure();
        EXPECT_TRUE(window->records.last().raw_data.isEmpty());
        EXPECT_TRUE(window->records.last().ee_status);  // kept from the last good scan
        EXPECT_EQ(analyser_count("ERR:CL"), c.err_cl ? 1 : 0);
    }
    // A scan of another length than the model's: the cycle fails and emits nothing.
    analyser->set_scan_reply(std::nullopt);
    auto optics = analyser->optics();
    optics.points = 999;
    analyser->set_optics(optics);
    const int before = window->records.size();
    EXPECT_THROW(worker->measure(), std::invalid_argument);
    EXPECT_EQ(window->records.size(), before);

    // In the loop: the failures are logged and the cycles continue; the analyser going away
    // leaves the loop running too, and the window's thread is never held up.
    start_threads(0.05);
    ASSERT_TRUE(wait_for([&] { return analyser_count("WAV:MAX?") >= 3; }, 10000));
    analyser_server->drop_clients();
    const int emitted = window->records.size();
    ASSERT_TRUE(wait_for([&] { return window->records.size() >= emitted + 3; }, 10000));
    EXPECT_TRUE(window->records.last().raw_data.isEmpty());
    EXPECT_TRUE(worker_thread.isRunning());
}

TEST_F(AnalyserWorker, FitFromThePanelReportsItsFailureAndDropsTheModel) {
    laser_on(lock_point());
    make_worker();
    worker->measure();
    ASSERT_TRUE(worker->ee_cap().has_value());
    device->cmd("CURRENT,OFF");
    worker->measure();
    EXPECT_FALSE(worker->fit_eagle_eye_data(true));
    EXPECT_EQ(window->errors, QStringList{"Peak height too small"});
    EXPECT_FALSE(worker->ee_cap().has_value());
    // The automatic fit is silent and the next good scan fits again.
    worker->measure();
    EXPECT_EQ(window->errors.size(), 1);
    device->cmd("CURRENT,ON");
    worker->measure();
    EXPECT_TRUE(worker->ee_cap().has_value());
    EXPECT_TRUE(window->records.last().ee_status);
}

TEST_F(AnalyserWorker, DisconnectEmptiesTheCurvesAndReconnectKeepsTheOldModel) {
    laser_on(lock_point());
    make_worker();
    worker->measure();
    const auto fit = worker->ee_polyfit();
    worker->connect_eagle_eye(false);
    const EagleEyeData& off = window->records.last();
    EXPECT_TRUE(off.raw_data.isEmpty() && off.fitted_data.isEmpty() && off.residuals.isEmpty());
    EXPECT_FALSE(off.ee_status);
    EXPECT_FALSE(off.ee_connected);
    EXPECT_FALSE(worker->ee_open());
    EXPECT_TRUE(worker->ee_cap().has_value());

    // The analyser's cavity changes meanwhile: the old model no longer fits the peaks.
    auto optics = analyser->optics();
    optics.spacing = 300;
    analyser->set_optics(optics);
    worker->connect_eagle_eye(true);
    EXPECT_TRUE(window->records.last().ee_connected);
    worker->measure();
    EXPECT_EQ(worker->ee_polyfit(), fit);
    EXPECT_FALSE(window->records.last().ee_status);
    ASSERT_TRUE(worker->fit_eagle_eye_data(true));
    worker->measure();
    EXPECT_NEAR(worker->ee_polyfit()[0], 300, 1.0);
    EXPECT_TRUE(window->records.last().ee_status);
}

TEST_F(AnalyserWorker, LoopStopsWhenAskedEvenBeforeItStarted) {
    make_worker();
    worker->abort();
    QSignalSpy finished(worker.get(), &FactoryWorker::finished);
    worker->run();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(analyser_count("WAV:MAX?"), 0);
}

TEST(ScanReply, NumbersBetweenTheFirstTwoQuotes) {
    EXPECT_EQ(FactoryWorker::parse_scan_reply("WAV:MAX \"1 2.5\t-3e-2\n4\" trailing \"9\""),
              (QVector<double>{1, 2.5, -0.03, 4}));
    for (const char* bad : {"1 2 3", "\"1 2 3", "\"1 x 3\"", "\"  \""})
        EXPECT_THROW(FactoryWorker::parse_scan_reply(bad), ValueError) << bad;
}
