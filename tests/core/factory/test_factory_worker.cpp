// The factory worker's analyser side against the simulated analyser: connecting with the
// identity check, cycles, malformed scans, fitting from the panel, disconnecting, the loop.
#include "../../sim/sim_test_client.h"
#include "core/laser/kpx_common.h"
#include "factory_fixture.h"
#include "log_capture.h"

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

// An instrument that fails the identity check is closed and sent nothing more: the loop used
// to start acquisitions on it, with the single-mode light lit and "EagleEye" unticked.
TEST_F(AnalyserWorker, ForeignInstrumentIsClosedAndSentNothingMore) {
    analyser->set_identity("Bench Oscilloscope,MODEL 5,1.0");
    make_worker();
    worker->connect_eagle_eye(true);
    EXPECT_FALSE(worker->ee_open());
    EXPECT_FALSE(window->records.last().ee_connected);
    EXPECT_FALSE(window->records.last().ee_status);
    EXPECT_TRUE(window->errors.isEmpty());
    start_threads(0.02);
    QTest::qWait(300);  // some fifteen cycles of the loop
    stop_threads();
    EXPECT_EQ(analyser->received(), (std::vector<std::string>{"IDN?", "IDN?"}));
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
    // A good scan with one sample the analyser could not measure.
    const auto with_sample = [&](const char* sample) {
        QStringList fields;
        for (double v : *worker->ee_data()) fields << QString::number(v, 'g', 17);
        fields[500] = QString::fromLatin1(sample);
        return "WAV:MAX \"" + fields.join(' ').toStdString() + "\"";
    };
    const std::string cases_text[] = {with_sample("inf"), with_sample("nan"), with_sample("9.9E37"),
                                      with_sample("-9.9E37")};
    const Case cases[] = {
        {"WAV:MAX 0.1 0.2 0.3", false},      // no quotes
        {"WAV:MAX \"0.1 0.2 abc\"", false},  // not a number
        {"WAV:MAX \"\"", false},             // nothing between the quotes
        {"!ERROR -200,Execution error", true},
        {cases_text[0].c_str(), false},  // not finite: a failed read, not a verdict
        {cases_text[1].c_str(), false},
        {cases_text[2].c_str(), false},  // the overflow mark
        {cases_text[3].c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply).substr(0, 40));
        analyser->set_scan_reply(std::nullopt);
        worker->measure();
        ASSERT_TRUE(window->records.last().ee_status);
        analyser->set_scan_reply(std::string(c.reply));
        analyser->clear_received();
        worker->measure();
        EXPECT_TRUE(window->records.last().raw_data.isEmpty());
        EXPECT_FALSE(window->records.last().ee_status) << "no light without a valid scan";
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

// One reply later than the VISA time-out costs one cycle: the session used to stay a reply
// behind for good, every "WAV:MAX?" reading the "OK" of the "ACQ:START" before it.
TEST_F(AnalyserWorker, AReplyAfterItsTimeoutCostsOneCycleOnly) {
    laser_on(lock_point());
    make_worker();
    worker->measure();
    ASSERT_TRUE(window->records.last().ee_status);
    analyser->set_busy_once(2.5);  // the next "OK" comes after the 2 s time-out
    worker->measure();
    EXPECT_TRUE(window->records.last().raw_data.isEmpty());
    EXPECT_FALSE(window->records.last().ee_status);
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        worker->measure();
        EXPECT_EQ(window->records.last().raw_data.size(), 1000);
        EXPECT_TRUE(window->records.last().ee_status);
    }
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
    for (const char* bad : {"1 2 3", "\"1 2 3", "\"1 x 3\"", "\"  \"", "\"1 inf 3\"", "\"1 nan 3\"",
                            "\"1 9.9E37 3\""})
        EXPECT_THROW(FactoryWorker::parse_scan_reply(bad), ValueError) << bad;
}

// Failures that repeat with every cycle (twice a second) are logged once per episode: scans
// that cannot be read (the analyser gone or answering nonsense), and the automatic fit.
TEST_F(AnalyserWorker, RepeatingFailuresAreLoggedOncePerEpisode) {
    const LogCapture log("app.factory_worker", log4cplus::WARN_LOG_LEVEL);
    const auto count = [&](const QString& start) { return log.count(start); };

    make_worker();  // laser off: nothing to fit
    for (int i = 0; i < 4; ++i) worker->measure();
    EXPECT_EQ(count("EagleEye fit failed: Peak height too small"), 1);
    laser_on(lock_point());
    worker->measure();
    ASSERT_TRUE(window->records.last().ee_status);
    ASSERT_TRUE(worker->fit_eagle_eye_data(false));

    const auto read_failures = [&] { return count("Reading the EagleEye failed"); };
    analyser->set_scan_reply(std::string("WAV:MAX 1 2 3"));
    for (int i = 0; i < 4; ++i) worker->measure();
    EXPECT_EQ(read_failures(), 1);
    analyser->set_scan_reply(std::nullopt);
    worker->measure();                // ends the episode
    analyser_server->drop_clients();  // the analyser is lost: a new episode
    for (int i = 0; i < 4; ++i) worker->measure();
    EXPECT_EQ(read_failures(), 2);
    EXPECT_TRUE(window->records.last().raw_data.isEmpty());
}

// An analyser that went away once kept "EagleEye" ticked and was never tried again.
TEST_F(AnalyserWorker, ALostAnalyserShowsStaleAndIsReconnectedInTheBackground) {
    laser_on(lock_point());
    make_worker();
    worker->measure();
    ASSERT_TRUE(window->records.last().ee_connected);
    const uint16_t port = analyser_server->port();
    analyser_server->stop();
    for (int cycle = 0; cycle < FactoryWorker::kLostAfterReads; ++cycle) worker->measure();
    const EagleEyeData lost = window->records.last();
    EXPECT_TRUE(lost.ee_lost);
    EXPECT_FALSE(lost.ee_connected);
    EXPECT_FALSE(lost.ee_status);
    EXPECT_TRUE(lost.raw_data.isEmpty());
    EXPECT_FALSE(lost.fitted_data.isEmpty());  // the last curves, shown stale
    EXPECT_FALSE(worker->ee_open());
    EXPECT_TRUE(window->errors.isEmpty());  // no box: the panel shows it

    // Back on its port: the loop finds it again without the operator.
    analyser_server = std::make_unique<sim::SimServer>(analyser, "127.0.0.1", port);
    analyser_server->start();
    start_threads(0.05);
    ASSERT_TRUE(wait_for([&] { return window->records.last().ee_connected; }, 20000));
    EXPECT_FALSE(window->records.last().ee_lost);
    ASSERT_TRUE(wait_for([&] { return !window->records.last().raw_data.isEmpty(); }, 20000));
}
