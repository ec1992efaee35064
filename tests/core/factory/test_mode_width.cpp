// The mode-width measurement: its arithmetic and reports, the request and series rules, and
// whole measurements and a series end to end against the simulated driver and analyser.
#include "factory_fixture.h"

#include "core/laser/kpx_common.h"

namespace {

class ModeWidth : public FactoryFixture {
protected:
    // Single-mode range [lock point - below, lock point + above], edges between 0.1 mA steps.
    void single_mode_range(double below, double above) {
        auto optics = analyser->optics();
        optics.below_ma = below;
        optics.above_ma = above;
        analyser->set_optics(optics);
    }
    void invoke(const char* slot) { QMetaObject::invokeMethod(worker.get(), slot, Qt::QueuedConnection); }
    static QVector<double> values(const QString& line) {
        QVector<double> v;
        for (const QString& f : line.split(", ")) v << f.toDouble();
        return v;
    }
    int driver_lock_code() { return driver->lock_code(); }
};

ModeRecord record(double i1, double i2, double p0, double p1, double p2, double i0 = 119) {
    return {{"I0", i0}, {"EE0", 2}, {"I1", i1}, {"I2", i2}, {"P0", p0}, {"P1", p1}, {"P2", p2}};
}

}  // namespace

TEST(ModeWidthRules, SettlingTimeGrowsWithTheCurrentChange) {
    const std::pair<double, int> cases[] = {{0, 1},   {9.9, 1},   {10, 10},  {99.9, 10},
                                            {100, 30}, {-100, 30}, {-10, 10}, {250, 30}};
    for (const auto& [delta, seconds] : cases) EXPECT_EQ(FactoryWorker::settling_seconds(delta), seconds) << delta;
}

TEST_F(ModeWidth, ResultIsReportedOrFailsTheSanityCheck) {
    list_analyser(false);
    make_worker();
    // centre 119.2, width 2.4, set point ((2.0 + 1.8) / 2 - 1.0) / (2.0 - 1.0) = 0.9,
    // threshold (2.0 - 1.0) / 2.0 = 0.5
    worker->show_mode_info(record(120.4, 118.0, 2.0, 1.8, 1.0));
    EXPECT_EQ(window->clipboard, QStringList{"119.20, 2.40, 0.90, 0.50"});
    EXPECT_EQ(window->infos, QStringList{"Mode information|Mode center: 119.20 mA<br>Mode width: 2.40 mA<br>"
                                         "Lock setpoint: 0.90<br>Step threshold: 0.50"});
    EXPECT_TRUE(window->errors.isEmpty());

    struct Case {
        ModeRecord r;
        const char* why;
    };
    const Case insane[] = {
        {record(120, 118, 2.0, 1.8, 1.99), "threshold 0.005 below 0.01"},
        {record(120, 118, 2.0, 2.4, 1.0), "set point 1.2 above 1"},
        {record(120, 118, 1.0, 1.0, -1.5), "threshold 2.5 above 1"},
        {record(120, 118, 2.0, 1.8, 2.0), "equal photodiode levels: not a number"},
        // A start away from the lock point once gave a lower edge above the upper one.
        {record(117.5, 120, 2.0, 1.8, 1.0), "width -2.5"},
        {record(118, 118, 2.0, 1.8, 1.0), "width 0"},
    };
    for (const Case& c : insane) {
        window->errors.clear();
        window->infos.clear();
        worker->show_mode_info(c.r);
        ASSERT_EQ(window->errors.size(), 1) << c.why;
        EXPECT_TRUE(window->errors[0].startsWith("Failed sanity check: check seed mode<p>Mode center: ")) << c.why;
        EXPECT_TRUE(window->infos.isEmpty()) << c.why;
        EXPECT_FALSE(window->clipboard.last().contains('\n'));
    }
    ModeRecord incomplete = record(120, 118, 2, 1.8, 1);
    incomplete.remove("I2");
    EXPECT_THROW(worker->compute_mode_info(incomplete), std::invalid_argument);
}

TEST_F(ModeWidth, SeriesTableIsSortedByStartCurrentAndTheLaterOfEqualStartsCounts) {
    list_analyser(false);
    make_worker();
    const QString table = worker->series_table({record(151, 149, 2, 1.8, 1, 150), record(121, 119, 2, 1.8, 1, 120),
                                                record(181, 179, 2, 1.8, 1, 180), record(123, 119, 2, 1.8, 1, 120)});
    EXPECT_EQ(table, "Start (mA), Centre (mA), Width (mA), Setpoint, Threshold, Check\n"
                     "120.00, 121.00, 4.00, 0.90, 0.50, ok\n"
                     "150.00, 150.00, 2.00, 0.90, 0.50, ok\n"
                     "180.00, 180.00, 2.00, 0.90, 0.50, ok\n");
    // The start asked for is shown beside the result, and an implausible line says why.
    ModeRecord inverted = record(117.5, 120, 2, 1.8, 1, 117.4);
    inverted["start"] = 120;
    EXPECT_EQ(worker->series_table({inverted}),
              FactoryWorker::kSeriesHeader + "120.00, 118.75, -2.50, 0.90, 0.50, failed: width not above 0\n");
    // An empty series reports the header only, on the clipboard and in the box.
    worker->start_mode_series({});
    EXPECT_EQ(window->clipboard, QStringList{FactoryWorker::kSeriesHeader});
    EXPECT_EQ(window->infos, QStringList{"Mode information|Mode information:<p>Start (mA), Centre (mA), Width (mA), "
                                         "Setpoint, Threshold, Check<br>"});
    EXPECT_FALSE(worker->series_active());
}

TEST_F(ModeWidth, WithoutAnAnalyserTheRequestIsRefusedAtOnce) {
    // It once locked the laser and stayed pending until an analyser was ticked, then started.
    list_analyser(false);
    laser_on(100);
    make_worker();
    worker->queue_mode_measurement();
    EXPECT_EQ(window->errors, QStringList{"Requires EagleEye"});
    EXPECT_TRUE(window->requests.isEmpty());
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_EQ(window->progress.last(), "0 Idle");
}

TEST_F(ModeWidth, RequestLocksFirstAndStartNeedsAScan) {
    laser_on(100);
    make_worker();
    worker->queue_mode_measurement();
    EXPECT_EQ(window->requests, QStringList{"lock 1"});
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_PENDING);
    poller->locked.store(true);
    worker->queue_mode_measurement();
    EXPECT_EQ(window->requests.size(), 1);  // already locked: no second lock request
    worker->toggle_measurement_mode(true);  // no scan read yet
    EXPECT_EQ(window->errors, QStringList{"Requires EagleEye"});
    worker->toggle_measurement_mode(false);
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_EQ(window->requests.mid(1), (QStringList{"ramp 1", "span 1"}));
}

TEST_F(ModeWidth, AbortCancelsTheSettlingWaitOfASeries) {
    laser_on(100);
    make_worker();
    worker->start_mode_series({100.5});  // a 1 s settling wait
    EXPECT_TRUE(worker->series_active());
    worker->abort_mode_measurement();
    EXPECT_FALSE(worker->series_active());
    QTest::qWait(1800);
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_FALSE(window->requests.contains("lock 1"));
}

// The set point stands 2.5 mA above the lock point: the lock pulls the current there, and the
// measurement must start from the current the driver holds, not from the set point before the
// lock (which once gave a negative width).
TEST_F(ModeWidth, MeasurementFromAwayFromTheLockPointFindsTheSimulatedSingleModeRange) {
    single_mode_range(1.25, 0.85);
    const double lock = lock_point();
    laser_on(lock + 2.5);
    make_worker();
    start_threads();
    invoke("queue_mode_measurement");
    ASSERT_TRUE(wait_for([&] { return !window->clipboard.isEmpty(); }, 90000)) << window->errors.join("; ").toStdString();
    ASSERT_EQ(window->clipboard.size(), 1);
    RecordProperty("result", window->clipboard[0].toStdString());
    RecordProperty("box", (window->infos + window->errors).join(" ").toStdString());
    const QVector<double> v = values(window->clipboard[0]);
    ASSERT_EQ(v.size(), 4);
    // The range is [lock - 1.25, lock + 0.85]: centre lock - 0.2, width 2.1; each edge is found
    // one 0.1 mA step outside it.
    EXPECT_NEAR(v[0], lock - 0.2, 0.2);
    EXPECT_NEAR(v[1], 2.1, 0.25);
    EXPECT_FALSE(window->clipboard[0].contains('\n'));
    // The photodiode drops outside the locking range: a plausible set point and threshold.
    EXPECT_GT(v[2], 0.0);
    EXPECT_LT(v[2], 1.0);
    EXPECT_GE(v[3], 0.01);
    EXPECT_LE(v[3], 1.0);
    EXPECT_TRUE(window->errors.isEmpty()) << window->errors.join("; ").toStdString();
    EXPECT_EQ(window->infos.size(), 1);
    EXPECT_EQ(window->requests.first(), "lock 1");
    EXPECT_EQ(window->requests.mid(window->requests.size() - 2), (QStringList{"ramp 1", "span 1"}));
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    // Every current and span change came after the poller had seen the unlock, so none was
    // refused (the start's own once were: "Cannot adjust current while being locked!").
    EXPECT_TRUE(window->refused.isEmpty()) << window->refused.join("; ").toStdString();
    // The technician saw where it was: first the start, then each edge's search.
    const QString seen = window->progress.join("|");
    EXPECT_TRUE(seen.contains("1 Settling 1 s|1 Searching upper edge: ")) << seen.toStdString();
    EXPECT_TRUE(seen.contains("1 Searching lower edge: ")) << seen.toStdString();
    EXPECT_EQ(window->progress.last(), "0 Done");
    // The driver was released with its current held, then brought back to the start current.
    EXPECT_EQ(driver_lock_code() & STATUS_LOCKED, 0);
    EXPECT_NEAR(device->ask_val("ISET", "mA"), lock, 0.05);
    EXPECT_GE(device->ask_val("RAMP,SPAN"), 0.1);
}

TEST_F(ModeWidth, AnAbortDuringTheStartWaitEndsItAndRestoresTheDriver) {
    const double lock = lock_point();
    laser_on(lock + 1.0);
    make_worker();
    // The abort is queued, as the panel's button does, the moment the start begins its wait.
    QObject::connect(worker.get(), &FactoryWorker::mode_progress, worker.get(),
                     [this](bool, const QString& state) {
                         if (state == "Settling 1 s")
                             QMetaObject::invokeMethod(worker.get(), "abort_mode_measurement", Qt::QueuedConnection);
                     });
    start_threads();
    invoke("queue_mode_measurement");
    ASSERT_TRUE(wait_for([&] { return window->progress.contains("0 Aborted"); }, 30000))
        << window->progress.join("; ").toStdString();
    // Some cycles later still nothing was measured.
    const int seen = window->records.size();
    ASSERT_TRUE(wait_for([&] { return window->records.size() >= seen + 4; }, 30000));
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_TRUE(window->clipboard.isEmpty());
    EXPECT_TRUE(window->infos.isEmpty());
    EXPECT_TRUE(window->errors.isEmpty()) << window->errors.join("; ").toStdString();
    EXPECT_TRUE(window->refused.isEmpty()) << window->refused.join("; ").toStdString();
    // Current back where the lock held it, ramp and span on.
    ASSERT_GE(window->requests.size(), 3);
    EXPECT_EQ(window->requests.mid(window->requests.size() - 2), (QStringList{"ramp 1", "span 1"}));
    EXPECT_NEAR(device->ask_val("ISET", "mA"), lock, 0.05);
    EXPECT_GE(device->ask_val("RAMP,SPAN"), 0.1);
}

TEST_F(ModeWidth, AScanThatNeverLeavesTheModeStopsAtItsBound) {
    // An analyser whose verdict never changes once drove the current up until aborted.
    single_mode_range(1.2, 40);
    QSettings().setValue(FactoryWorker::kScanBoundSetting, 1.0);
    const double lock = lock_point();
    laser_on(lock);
    make_worker();
    start_threads();
    invoke("queue_mode_measurement");
    ASSERT_TRUE(wait_for([&] { return !window->errors.isEmpty(); }, 60000));
    ASSERT_TRUE(window->errors[0].startsWith("No upper mode edge up to ")) << window->errors[0].toStdString();
    EXPECT_TRUE(window->clipboard.isEmpty());
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    double highest = 0;
    for (const QString& r : window->requests)
        if (r.startsWith("current ")) highest = std::max(highest, r.mid(8).toDouble());
    EXPECT_LE(highest, lock + 1.0 + 0.06);
    EXPECT_GE(highest, lock + 0.8);
    EXPECT_NEAR(device->ask_val("ISET", "mA"), lock, 0.05);
    EXPECT_EQ(window->progress.last(), "0 Failed");
}

// Closing during a settling wait once destroyed the series' timer on the window's thread
// ("QObject::killTimer: Timers cannot be stopped from another thread").
TEST_F(ModeWidth, TheSeriesTimerEndsWithTheWorkersThread) {
    laser_on(100);
    make_worker();
    start_threads();
    QMetaObject::invokeMethod(worker.get(), [&] { worker->start_mode_series({120}); }, Qt::QueuedConnection);
    ASSERT_TRUE(wait_for([&] { return window->progress.contains("1 Series line 1 of 1: 120.00 mA, settling 10 s"); }, 10000))
        << window->progress.join("; ").toStdString();
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; });
    stop_threads();
    worker.reset();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
}

TEST_F(ModeWidth, MeasurementNeedsASingleModeStart) {
    auto optics = analyser->optics();
    optics.seed_single_mode = false;
    optics.below_ma = -0.3;  // the lock point lies outside the range
    analyser->set_optics(optics);
    laser_on(lock_point());
    make_worker();
    start_threads();
    invoke("queue_mode_measurement");
    ASSERT_TRUE(wait_for([&] { return !window->errors.isEmpty(); }, 30000));
    EXPECT_EQ(window->errors, QStringList{"Must be initially single mode"});
    EXPECT_TRUE(window->clipboard.isEmpty());
    EXPECT_EQ(worker->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_EQ(driver_lock_code() & STATUS_LOCKED, 0);  // left unlocked
}

TEST_F(ModeWidth, SeriesReportsATableAndALaterSingleMeasurementReportsAlone) {
    single_mode_range(0.45, 0.35);  // centre lock - 0.05, width 0.8
    const double lock = lock_point();
    laser_on(lock);
    make_worker();
    start_threads();
    // Two entries at the same start current. Each line is keyed by the current the lock held,
    // which the simulated lock brings back to its lock point within a few microamperes: one
    // line when they match to the last digit, else two (the table's rule has its own test).
    QMetaObject::invokeMethod(worker.get(), [&] { worker->start_mode_series({lock, lock}); },
                              Qt::QueuedConnection);
    ASSERT_TRUE(wait_for([&] { return !window->clipboard.isEmpty(); }, 120000)) << window->errors.join("; ").toStdString();
    const QString table = window->clipboard[0];
    EXPECT_TRUE(table.startsWith(FactoryWorker::kSeriesHeader));
    EXPECT_TRUE(table.endsWith('\n'));
    const QStringList lines = table.trimmed().split('\n').mid(1);
    ASSERT_GE(lines.size(), 1);
    ASSERT_LE(lines.size(), 2);
    EXPECT_EQ(std::count(window->requests.begin(), window->requests.end(), "lock 1"), 2);
    for (const QString& line : lines) {
        const QVector<double> v = values(line);
        EXPECT_NEAR(v[0], lock, 0.005) << line.toStdString();  // the start entered, "%.2f"
        EXPECT_NEAR(v[1], lock - 0.05, 0.2) << line.toStdString();
        EXPECT_NEAR(v[2], 0.8, 0.25) << line.toStdString();
        EXPECT_TRUE(line.endsWith(", ok")) << line.toStdString();
    }
    ASSERT_FALSE(window->infos.isEmpty());
    EXPECT_TRUE(window->infos.last().startsWith("Mode information|Mode information:<p>Start (mA), Centre (mA)"));
    EXPECT_TRUE(window->progress.join("|").contains("1 Series line 2 of 2: Searching upper edge"))
        << window->progress.join("; ").toStdString();
    EXPECT_FALSE(worker->series_active());

    window->clipboard.clear();
    invoke("queue_mode_measurement");
    ASSERT_TRUE(wait_for([&] { return !window->clipboard.isEmpty(); }, 90000));
    EXPECT_EQ(values(window->clipboard[0]).size(), 4);
    EXPECT_FALSE(window->clipboard[0].contains('\n'));
}
