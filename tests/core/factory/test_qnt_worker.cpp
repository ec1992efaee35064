// The wavemeter worker against the simulated wavemeter over a real loopback TCP link: the
// frequency reading and its failures (underexposed, NaN, error replies, a dropped link), the
// fringe profiles, the loop on a thread of its own, and the helpers behind the display.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <cmath>
#include <limits>

#include "core/factory/qnt_worker.h"
#include "core/laser/kpx_common.h"
#include "log_capture.h"
#include "queued_spy.h"
#include "sim/sim_server.h"
#include "sim/wavemeter_sim.h"
#include "thread_handoff.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A simulated wavemeter with a steady reading, served on an ephemeral loopback port.
class QntWorkerTest : public ::testing::Test {
protected:
    // Wander is set to 0 so that the reported frequency equals the one a test sets, which the
    // exact comparisons below rely on. The address is built last because the port is read from the
    // running server.
    void SetUp() override {
        wavemeter = std::make_shared<sim::SimWavemeter>();
        wavemeter->set_wander(0);
        server = std::make_unique<sim::SimServer>(wavemeter);
        server->start();
        address = QStringLiteral("127.0.0.1:%1").arg(server->port());
    }

    // The factory captures its own copy of the address, so every device it makes goes to the port
    // in use when the worker was created. A test that replaces the server must therefore start the
    // new one on the same port.
    std::unique_ptr<QNTWorker> make_worker() {
        const QString a = address;
        return std::make_unique<QNTWorker>(true, [a] { return std::make_shared<JUVDevice>(a); });
    }

    // Matches whole commands, case included, in the simulator's log of received commands. A caller
    // that accepts two spellings has to add two counts, as with "info" and "INFO".
    int count_received(const std::string& command) const {
        int n = 0;
        for (const auto& c : wavemeter->received()) n += c == command;
        return n;
    }

    // Kept apart from the server so that a test can stop the server and start another on the same
    // simulated unit, with its settings intact.
    std::shared_ptr<sim::SimWavemeter> wavemeter;
    std::unique_ptr<sim::SimServer> server;
    QString address;
};

// The etalons' camera lines as the sim makes them, smoothed independently of the worker: a
// direct Hann sum over each fully overlapped position.
QVector<double> reference_profile(const std::string& line) {
    // Samples past the 512th are ignored; a shorter line is used whole.
    const int n = std::min<int>(static_cast<int>(line.size()), 512);
    QVector<double> out;
    // The 16-tap window has to fit entirely, so n samples give n - 15 values: 512 give 497, 16
    // give 1, and 15 or fewer give none.
    for (int k = 0; k + 15 < n; ++k) {
        double acc = 0, norm = 0;
        for (int j = 0; j < 16; ++j) {
            // The Hann weights are zero at both ends (j = 0 and j = 15) and add up to 7.5 over the
            // 16 taps.
            const double w = 0.5 - 0.5 * std::cos(2 * kPi * j / 15);
            // The byte is read as unsigned, otherwise a sample above 127 would count as negative.
            // The scale maps 127 to 2500. The window is symmetric, so running the index backwards
            // gives the same sum as running it forwards.
            acc += w * static_cast<unsigned char>(line[static_cast<size_t>(k + 15 - j)]) * 2500.0 / 127.0;
            norm += w;
        }
        // Dividing by the sum of the weights keeps a constant line at its own level.
        out.append(acc / norm);
    }
    return out;
}

}  // namespace

TEST_F(QntWorkerTest, ReportsTheFrequencyOfAWellExposedReading) {
    wavemeter->set_frequency(384.23);
    auto worker = make_worker();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    QSignalSpy errors(worker.get(), &QNTWorker::got_qnt_error);
    // Called directly on the test's thread, so the signals have already reached the spies when it
    // returns.
    worker->get_frequency();
    ASSERT_EQ(frequencies.size(), 1);
    EXPECT_DOUBLE_EQ(frequencies[0][0].toDouble(), 384.23);
    EXPECT_TRUE(errors.isEmpty());
}

// Exposure 500 is the first underexposed value; the sim reaches it at light 0.3.
TEST_F(QntWorkerTest, ExposureOfFiveHundredOrMoreIsUnderexposed) {
    struct Case {
        double light;
        int exposure;
        bool underexposed;
    };
    // The exposures agree with 150 / light, rounded and capped at 500: 150 / 0.31 = 483.9 gives
    // 484, 150 / 0.3 gives 500, and no light at all stays at 500. The second and third rows stand
    // on either side of the limit.
    const Case cases[] = {{1.0, 150, false}, {0.31, 484, false}, {0.3, 500, true}, {0.0, 500, true}};
    auto worker = make_worker();
    for (const Case& c : cases) {
        wavemeter->set_light(c.light);
        // Checks the simulator's side first, so a changed exposure model is not mistaken for a
        // fault in the worker.
        ASSERT_EQ(wavemeter->exposure(), c.exposure);
        // New spies for each case, so the counts below start from zero.
        QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
        QSignalSpy errors(worker.get(), &QNTWorker::got_qnt_error);
        worker->get_frequency();
        ASSERT_EQ(frequencies.size(), 1) << c.light;
        if (c.underexposed) {
            // A failed reading still emits one frequency, -1, besides the error text; a receiver
            // has to treat -1 as "no value".
            EXPECT_EQ(frequencies[0][0].toDouble(), -1) << c.light;
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors[0][0].toString(), "Underexposed");
        } else {
            EXPECT_GT(frequencies[0][0].toDouble(), 0) << c.light;
            EXPECT_TRUE(errors.isEmpty());
        }
    }
}

TEST_F(QntWorkerTest, ANaNReadingIsAnInvalidMeasurement) {
    // The simulator now answers the frequency query with "nan THz", a well-formed reply, so the
    // worker has to notice the NaN itself.
    wavemeter->set_valid(false);
    auto worker = make_worker();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    QSignalSpy errors(worker.get(), &QNTWorker::got_qnt_error);
    worker->get_frequency();
    ASSERT_EQ(frequencies.size(), 1);
    EXPECT_EQ(frequencies[0][0].toDouble(), -1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].toString(), "Invalid measurement");
    EXPECT_FALSE(quoted_part(errors[0][0].toString()));  // the label keeps its text
}

TEST_F(QntWorkerTest, AnErrorReplyReachesTheLabelQuoted) {
    // The fault applies to the frequency query alone. The unit's own words arrive inside quotes
    // within a longer error text, and quoted_part takes them out.
    wavemeter->set_fault_for("WAVE,THZ", sim::Fault::ErrorReply);
    auto worker = make_worker();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    QSignalSpy errors(worker.get(), &QNTWorker::got_qnt_error);
    worker->get_frequency();
    ASSERT_EQ(frequencies.size(), 1);
    EXPECT_EQ(frequencies[0][0].toDouble(), -1);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(quoted_part(errors[0][0].toString()).value_or("(none)"), "Simulated failure");
}

TEST_F(QntWorkerTest, ADroppedLinkReconnectsSilentlyAndReadingGoesOn) {
    wavemeter->set_frequency(400.5);
    auto worker = make_worker();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    QSignalSpy errors(worker.get(), &QNTWorker::got_qnt_error);
    // Counted after the worker exists, so info queries sent while it was being set up are not
    // taken for the reconnection.
    const int infos_before = count_received("info") + count_received("INFO");

    wavemeter->set_fault_for("WAVE,THZ", sim::Fault::Drop);
    // A reading lost to a dropped link emits neither -1 nor an error, unlike an error reply, which
    // emits both.
    worker->get_frequency();
    EXPECT_TRUE(frequencies.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
    // The reconnection checks the unit with an info query.
    EXPECT_GT(count_received("info") + count_received("INFO"), infos_before);

    wavemeter->clear_faults();
    worker->get_frequency();
    ASSERT_EQ(frequencies.size(), 1);
    EXPECT_DOUBLE_EQ(frequencies[0][0].toDouble(), 400.5);
}

TEST_F(QntWorkerTest, ReadsFourProfilesOfTheFirst512Samples) {
    // Twice the 512 samples that are used, so a worker that smoothed the whole line would return
    // 1009 values instead of 497.
    wavemeter->set_image_points(1024);
    auto worker = make_worker();
    QSignalSpy fringes(worker.get(), &QNTWorker::got_fringes);
    worker->get_fringes();
    ASSERT_EQ(fringes.size(), 1);
    const auto profiles = fringes[0][0].value<Fringes>();
    ASSERT_EQ(profiles.size(), 4);
    for (int d = 0; d < 4; ++d) {
        const QVector<double> expected = reference_profile(wavemeter->image(d));
        ASSERT_EQ(profiles[d].size(), 497) << d;
        for (int k = 0; k < 497; ++k) ASSERT_NEAR(profiles[d][k], expected[k], 1e-9) << d << " " << k;
    }
    EXPECT_EQ(count_received("MEAS,IMG,0") + count_received("MEAS,IMG,3"), 2);
}

TEST_F(QntWorkerTest, ShortCameraLinesGiveShorterProfiles) {
    auto worker = make_worker();
    // Each pair is samples sent and profile length expected: 300 - 15 = 285, and 16 samples fit
    // the window exactly once. Lines too short for the window still emit the signal, with empty
    // profiles.
    for (const auto& [points, length] : {std::pair{300, 285}, {16, 1}, {15, 0}, {0, 0}}) {
        wavemeter->set_image_points(points);
        QSignalSpy fringes(worker.get(), &QNTWorker::got_fringes);
        worker->get_fringes();
        ASSERT_EQ(fringes.size(), 1) << points;
        for (const auto& profile : fringes[0][0].value<Fringes>())
            EXPECT_EQ(profile.size(), length) << points;
    }
}

TEST_F(QntWorkerTest, AFailedEtalonDropsTheWholeFringeReading) {
    // The last of the four etalons fails, so three good lines are already in hand and must still
    // be withheld: receivers can count on four profiles.
    wavemeter->set_fault_for("MEAS,IMG,3", sim::Fault::ErrorReply);
    auto worker = make_worker();
    QSignalSpy fringes(worker.get(), &QNTWorker::got_fringes);
    worker->get_fringes();
    EXPECT_TRUE(fringes.isEmpty());
    EXPECT_EQ(count_received("MEAS,IMG,2"), 1);  // the earlier etalons were read
}

TEST_F(QntWorkerTest, LoopReportsFromItsOwnThreadUntilAborted) {
    auto worker = make_worker();
    QThread thread;
    ThreadHandoff handoff(thread);
    worker->moveToThread(&thread);
    // The worker already belongs to the thread, so run executes there and not on the test's
    // thread.
    QObject::connect(&thread, &QThread::started, worker.get(), &QNTWorker::run);
    QueuedSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    QueuedSpy fringes(worker.get(), &QNTWorker::got_fringes);
    QueuedSpy finished(worker.get(), &QNTWorker::finished);
    thread.start();
    // Waiting for fringes first also covers the frequency check that follows, since a pass is
    // expected to have reported a frequency by then.
    EXPECT_TRUE(fringes.wait(10000));
    EXPECT_GE(frequencies.count(), 1);
    // Called straight from the test's thread while the loop is running on the other one.
    worker->abort();
    EXPECT_TRUE(finished.wait_any(10000));
    thread.quit();
    ASSERT_TRUE(thread.wait(10000));
    handoff.joined();
    // The device is closed after the thread has been joined, so no reading can still be using it.
    worker->close_qnt();
    EXPECT_FALSE(worker->qnt());
}

TEST(QntWorker, WithoutAWavemeterTheLoopIdlesAndAnEarlyAbortEndsIt) {
    auto wavemeter = std::make_shared<sim::SimWavemeter>();
    sim::SimServer server(wavemeter);
    server.start();
    // Counts the factory calls. The constructor makes one straight away, and a null device is
    // accepted as "no wavemeter".
    int asked = 0;
    QNTWorker cancelled(true, [&asked] {
        ++asked;
        return std::shared_ptr<JUVDevice>();
    });
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(cancelled.qnt());
    // A factory that throws DeviceError ends the same way as one returning null: the constructor
    // does not let the exception out and the worker has no device.
    QNTWorker failing(true, []() -> std::shared_ptr<JUVDevice> { throw DeviceError("timed out"); });
    EXPECT_FALSE(failing.qnt());

    // An abort that arrives before the loop runs ends the loop at once.
    QSignalSpy finished(&cancelled, &QNTWorker::finished);
    // run must not clear an abort set earlier. It is called here on the test's own thread, so a
    // lost abort would leave the test hanging in the loop.
    cancelled.abort();
    cancelled.run();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(wavemeter->received().empty());
}

TEST(QntHelpers, ConvertsFrequenciesAndWavelengths) {
    struct Case {
        double value;
        const char* in;
        const char* out;
        double expected;
    };
    const double c = 299792458.0;
    const Case cases[] = {
        {384.23, "THz", "nm", c / 384.23e12 * 1e9},
        {384.23e12, "Hz", "m", c / 384.23e12},
        {780.0, "nm", "m", 780e-9},
        {7.8e-7, "m", "nm", 780.0},
    };
    // The tolerance is relative because the expected values range from about 7.8e-7 (metres) to
    // 780 (nanometres).
    for (const Case& k : cases)
        EXPECT_NEAR(convert_to_wavelength(k.value, k.in, k.out), k.expected, 1e-12 * k.expected)
            << k.in << "->" << k.out;
    // Without units the input is in THz and the result in nm, hence the speed of light written as
    // 299792.458 nm THz.
    EXPECT_NEAR(convert_to_wavelength(384.23), 299792.458 / 384.23, 1e-9);

    // Covers unknown input units, an unknown output unit, and a frequency asked for as the output.
    const std::pair<const char*, const char*> unsupported[] = {
        {"GHz", "nm"}, {"mm", "nm"}, {"um", "nm"}, {"s", "nm"}, {"THz", "um"}, {"THz", "Hz"}};
    for (const auto& [in, out] : unsupported) {
        try {
            convert_to_wavelength(1.0, in, out);
            // Reached only when nothing was thrown; the exception expected here skips it.
            ADD_FAILURE() << in << "->" << out << " converted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Unsupported unit");
        }
    }
}

TEST(QntHelpers, LabelShowsTheVacuumWavelengthInsideTheRangeOnly) {
    EXPECT_EQ(wavelength_text(384.23).value_or("(none)"), "780.242193 nm (vac)");
    EXPECT_EQ(wavelength_text(1199.0).value_or("(none)"), "250.035411 nm (vac)");
    EXPECT_EQ(wavelength_text(101.0).value_or("(none)"), "2968.242158 nm (vac)");
    // The limits 100 and 1200 are themselves outside, while 101 and 1199 above still give a text.
    // The -1 of a failed reading and NaN give no text either.
    for (double f : {100.0, 1200.0, -1.0, 0.0, 5000.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(wavelength_text(f)) << f;
    // Right-aligned in ten characters.
    EXPECT_EQ(QString::asprintf("%10.6f", 99.5), QStringLiteral(" 99.500000"));
}

TEST(QntHelpers, QuotedPartIsBetweenTheFirstTwoQuotes) {
    EXPECT_EQ(quoted_part(R"(DeviceError("No signal", tried "WAVE,THZ"))").value_or("(none)"), "No signal");
    // Two adjacent quotes yield an empty text, which differs from the absent result of the two
    // cases below, where a pair of quotes is missing.
    EXPECT_EQ(quoted_part(R"(a "" b)").value_or("(none)"), "");
    EXPECT_FALSE(quoted_part("Underexposed"));
    EXPECT_FALSE(quoted_part(R"(only "one)"));
}

TEST(QntHelpers, ProfileOfAnImpulseIsTheScaledHannWindow) {
    // 40 samples give 40 - 15 = 25 profile values.
    QByteArray line(40, '\0');
    line[20] = char(127);
    const QVector<double> profile = fringe_profile(line);
    ASSERT_EQ(profile.size(), 25);
    for (int k = 0; k < profile.size(); ++k) {
        // The impulse lies under the window for k = 5 to 20, as j = k - 5. At both of those ends
        // the weight is zero, so the visible bump runs from k = 6 to 19.
        const int j = k + 15 - 20;  // the window tap that meets the impulse
        const double w = (j >= 0 && j < 16) ? 0.5 - 0.5 * std::cos(2 * kPi * j / 15) : 0.0;
        // The impulse scales to CAM_MAX and is divided by the window's sum of 7.5. At k = 12, j =
        // 7 the weight is about 0.989, giving about 330 for a CAM_MAX of 2500.
        EXPECT_NEAR(profile[k], CAM_MAX * w / 7.5, 1e-9) << k;
    }
    // A flat line keeps its level (the window is normalised); samples above 127 count too.
    for (const QVector<double>& flat : {fringe_profile(QByteArray(600, char(64))),
                                        fringe_profile(QByteArray(600, char(255)))}) {
        ASSERT_EQ(flat.size(), 497);
        EXPECT_NEAR(flat.front(), flat.back(), 1e-9);
    }
    // 255 must come out as about 5020. Read as a signed byte it would be -1 and give about -20.
    EXPECT_NEAR(fringe_profile(QByteArray(600, char(255))).front(), 255 * 2500.0 / 127, 1e-9);
}

TEST_F(QntWorkerTest, SimulatedWavemeterAnswersLikeTheUnit) {
    JUVDevice device(address);
    EXPECT_EQ(device.info_dict().type, "QNT");
    wavemeter->set_frequency(384.23);
    EXPECT_EQ(device.ask(QStringLiteral("WAVE,THZ")).display(), "384.230000 THz");
    EXPECT_EQ(device.ask(QStringLiteral("CAM,EXP")).display(), "150");
    wavemeter->set_valid(false);
    EXPECT_EQ(device.ask(QStringLiteral("WAVE,THZ")).display(), "nan THz");
    wavemeter->set_valid(true);
    // Etalon numbers run from 0 to 3; one past the end, a negative one, a non-number and a missing
    // one are all refused with an error.
    for (const char* bad : {"MEAS,IMG,4", "MEAS,IMG,-1", "MEAS,IMG,x", "MEAS,IMG"}) {
        EXPECT_THROW(device.ask_bin(QString::fromLatin1(bad)), DeviceError) << bad;
    }
    // Fringes below the camera's full scale, and their phase follows the frequency.
    const QByteArray before = device.ask_bin(QStringLiteral("MEAS,IMG,3"));
    ASSERT_EQ(before.size(), sim::SimWavemeter::kDefaultImagePoints);
    for (char c : before) ASSERT_LT(static_cast<unsigned char>(c), 127);
    wavemeter->set_frequency(384.2325);  // a quarter of the last etalon's free spectral range
    EXPECT_NE(device.ask_bin(QStringLiteral("MEAS,IMG,3")), before);
}

// A wavemeter that has gone away for good: every reading fails quickly and quietly enough for
// the loop to go on, and the worker comes back once the unit does.
TEST_F(QntWorkerTest, AVanishedWavemeterNeverStopsTheReadings) {
    auto worker = make_worker();
    // Read before the stop, because the worker goes on calling this port and the replacement
    // server has to listen on it.
    const uint16_t port = server->port();
    server->stop();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(worker->get_frequency());
        EXPECT_NO_THROW(worker->get_fringes());
    }
    // A failed pass may emit -1 or nothing at all, so the number of signals is left open and just
    // their value is checked.
    for (const auto& f : frequencies) EXPECT_EQ(f[0].toDouble(), -1);

    server = std::make_unique<sim::SimServer>(wavemeter, "127.0.0.1", port);
    server->start();
    wavemeter->set_frequency(390.0);
    // Several tries are allowed because a reading may be used up by the reconnection. The
    // emptiness test comes first, since last() needs an element.
    for (int i = 0; i < 3 && (frequencies.isEmpty() || frequencies.last()[0].toDouble() != 390.0); ++i)
        worker->get_frequency();
    ASSERT_FALSE(frequencies.isEmpty());
    EXPECT_DOUBLE_EQ(frequencies.last()[0].toDouble(), 390.0);
}

// A wavemeter that is away logs its loss once, not with every pass (ten a second), never
// claims a reconnection that failed, and a later loss is a new episode.
TEST_F(QntWorkerTest, ALostWavemeterIsLoggedOncePerEpisode) {
    auto worker = make_worker();
    const uint16_t port = server->port();
    const LogCapture log("", log4cplus::WARN_LOG_LEVEL);  // every logger: the link's too
    server->stop();
    // One pass makes two failing requests, a frequency and a fringe reading, yet the loss may be
    // logged just once.
    const auto pass = [&] {
        worker->get_frequency();
        worker->get_fringes();
    };
    pass();
    const QStringList first = log.messages();
    EXPECT_EQ(log.count("Wavemeter link lost"), 1) << first.join('\n').toStdString();
    for (int i = 0; i < 5; ++i) pass();
    // Compares the whole list and not a count, so a repeated warning of any wording, from the
    // link's loggers as well, fails the test.
    EXPECT_EQ(log.messages(), first) << "quiet while the wavemeter is away";
    for (const QString& m : first) EXPECT_FALSE(m.contains("reconnected")) << m.toStdString();

    server = std::make_unique<sim::SimServer>(wavemeter, "127.0.0.1", port);
    server->start();
    QSignalSpy frequencies(worker.get(), &QNTWorker::got_frequency);
    // A successful reading has to come first: it ends the first episode, without which the next
    // loss would not be a new one.
    for (int i = 0; i < 3 && frequencies.isEmpty(); ++i) pass();
    ASSERT_FALSE(frequencies.isEmpty());
    // Cuts the open connections while the server keeps listening, so this loss can be followed by
    // a reconnection at once.
    server->drop_clients();
    pass();
    EXPECT_EQ(log.count("Wavemeter link lost"), 2) << "a new episode";
}

// The last wavelength and fringes once stayed up as if live while the wavemeter was away: the
// loop says when its readings turn stale and when they are live again.
TEST_F(QntWorkerTest, TheLoopSaysWhenItsReadingsAreStaleAndWhenLiveAgain) {
    auto worker = make_worker();
    QThread thread;
    ThreadHandoff handoff(thread);
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker.get(), &QNTWorker::run);
    QList<bool> seen;
    // Lives on the test's thread, so the queued connection runs the lambda here and the list needs
    // no lock. Declared after the list, it is destroyed first, and no late signal can reach a dead
    // list.
    QObject receiver;
    QObject::connect(worker.get(), &QNTWorker::got_qnt_stale, &receiver,
                     [&seen](bool s) { seen << s; }, Qt::QueuedConnection);
    QueuedSpy fringes(worker.get(), &QNTWorker::got_fringes);
    thread.start();
    ASSERT_TRUE(fringes.wait(10000));
    EXPECT_TRUE(seen.isEmpty());  // live from the start: nothing to say

    const uint16_t port = server->port();
    server->stop();
    // Waits with the event loop running; a blocking wait would never deliver the queued signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, 10000));
    EXPECT_EQ(seen, QList<bool>{true});

    server = std::make_unique<sim::SimServer>(wavemeter, "127.0.0.1", port);
    server->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 20000));
    // One signal per change: neither the passes during the outage nor those after the recovery may
    // repeat the state.
    EXPECT_EQ(seen, (QList<bool>{true, false}));

    worker->abort();
    thread.quit();
    ASSERT_TRUE(thread.wait(10000));
    handoff.joined();
}
