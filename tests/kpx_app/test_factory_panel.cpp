// The factory panel on Qt's offscreen platform, built from a real poller on a simulated driver
// (loopback TCP) and a real factory worker (no analyser attached): layout, the exact driver
// commands of every control, readings that never send, failures that show or stay quiet, and
// the calls that reach the factory worker.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "core/factory/factory_worker.h"
#include "core/laser/kpx_common.h"
#include "core/laser/kpx_worker.h"
#include "core/link/juvdevice.h"
#include "gui/controls/button.h"
#include "gui/controls/spinner.h"
#include "gui/controls/view_box.h"
#include "gui/toolkit/juvui_testing.h"
#include "kpx_app/kpx_factory_settings.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

using juvui::testing::MsgboxKind;
using juvui::testing::MsgboxRecorder;

namespace {

// Upper limit in milliseconds for waits on the worker's signals and state. The waits return as
// soon as their condition holds, so the full ten seconds are spent only when a test fails.
constexpr int kWaitMs = 10000;

// Each test gets its own simulated driver and loopback server. Building the panel is left to
// build(), not SetUp(), so a test can first change the driver, for example its firmware version or
// invert state, and then see how a newly built panel takes that up.
class FactoryPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        driver->set_time_scale(0);
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
    }

    void TearDown() override {
        // The panel holds raw pointers to the worker and the poller, and the worker holds one to
        // the poller, so they go in that order. The link is closed last, while the simulated
        // server still exists.
        panel.reset();
        factory.reset();
        if (poller && poller->dev()) poller->dev()->close();
    }

    // Builds poller, factory worker and panel; commands sent while building are forgotten.
    void build(bool got_qnt = false) {
        auto dev = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()));
        poller = std::make_unique<KPXWorker>(dev, true);
        factory = std::make_unique<FactoryWorker>(poller.get(), true);
        FactoryPanelHost host;
        host.window = &window;
        // The callback counts in the fixture, which outlives the panel, so capturing this stays
        // valid for as long as the panel can call it.
        host.export_span = [this] { ++exports; };
        panel = std::make_unique<KPXFactorySettings>(poller.get(), factory.get(), host, got_qnt);
        driver->clear_received();
    }

    // Returns the driver's received commands in order, without the info queries, which are not the
    // result of a control. Tests compare the whole list, so an extra, missing or reordered command
    // fails as well as a wrongly formatted one.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& c : driver->received())
            if (c != "info" && c != "INFO") out.push_back(c);
        return out;
    }

    // Members are destroyed in reverse order. After TearDown() has dropped the panel and the
    // worker, the poller therefore goes before the window, the server and the driver it talked to.
    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    SettingsSandbox settings;
    QWidget window;
    std::unique_ptr<KPXWorker> poller;
    std::unique_ptr<FactoryWorker> factory;
    std::unique_ptr<KPXFactorySettings> panel;
    int exports = 0;
};

}  // namespace

TEST_F(FactoryPanelTest, WavemeterBoxIsTheFourthMemberOnlyWithAWavemeter) {
    build(false);
    // The two settings columns and the analyser plot.
    ASSERT_EQ(panel->members()->count(), 3);
    EXPECT_EQ(panel->members()->itemAt(2)->widget(), panel->eagle_eye_plot);
    EXPECT_EQ(panel->qnt_box, nullptr);
    // The null pointer alone would not rule out a box that was created and left unreferenced, so
    // the widget tree is searched too.
    EXPECT_TRUE(panel->findChildren<QNTLayoutBox*>().isEmpty());

    // The panel has to go first, because build() replaces the poller and the worker that it points
    // to.
    panel.reset();
    build(true);
    ASSERT_EQ(panel->members()->count(), 4);
    ASSERT_NE(panel->qnt_box, nullptr);
    EXPECT_EQ(panel->members()->itemAt(3)->widget(), panel->qnt_box);
    QNTLayoutBox* box = panel->qnt_box;
    EXPECT_EQ(box->frequency_THz->text(), "---");
    EXPECT_EQ(box->frequency_THz->font().pixelSize(), 72);
    EXPECT_TRUE(box->frequency_THz->font().bold());
    EXPECT_EQ(box->frequency_THz->contentsMargins(), QMargins(10, 10, 10, 0));
    ASSERT_EQ(box->qnt_plots.size(), 4);
    // Indices start at 0 and names at 1, so curve 0 is "Etalon 1". Curves 0 to 2 share one axis
    // rectangle, and curve 3 has one of its own.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(box->qnt_plots[i]->name(), QStringLiteral("Etalon %1").arg(i + 1));
        EXPECT_EQ(box->qnt_plots[i]->pen().color(), QColor(QNT_COLOURS[size_t(i)]));
        EXPECT_EQ(box->qnt_plots[i]->pen().width(), 2);
        EXPECT_EQ(box->qnt_plots[i]->valueAxis()->axisRect(), static_cast<QCPAxisRect*>(i < 3 ? box->qnt_graph_1_3 : box->qnt_graph_4));
    }
}

TEST_F(FactoryPanelTest, ControlsStartWithTheirDefaults) {
    build();
    EXPECT_EQ(panel->gain_settings->title(), "Gain settings");
    EXPECT_EQ(panel->ramp_settings->title(), "Ramp settings");
    EXPECT_EQ(panel->edge_position_settings->title(), "Edge position settings");
    EXPECT_EQ(panel->eagle_eye_settings->title(), "Eagle Eye Settings");
    EXPECT_EQ(panel->export_settings->title(), "Export");
    EXPECT_EQ(panel->gain_settings->font().pixelSize(), 12);

    DblSpinner* kp = panel->gain_settings->Kp;
    EXPECT_EQ(kp->decimals(), 2);
    EXPECT_DOUBLE_EQ(kp->maximum(), 99.99);
    EXPECT_DOUBLE_EQ(kp->singleStep(), 1.0);
    EXPECT_EQ(kp->height(), 31);
    EXPECT_DOUBLE_EQ(panel->ramp_settings->ramp_amp->value(), 30);
    EXPECT_DOUBLE_EQ(panel->ramp_settings->ramp_amp->maximum(), 99);
    // The panel's default amplitude has to agree with the value the box starts with, here 30.
    EXPECT_DOUBLE_EQ(panel->default_ramp_amplitude(), 30);
    EXPECT_DOUBLE_EQ(panel->ramp_settings->setpoint->value(), 0.97);
    EXPECT_DOUBLE_EQ(panel->ramp_settings->setpoint->minimum(), 0.5);
    // The edge positions take the driver's whole range.
    EXPECT_DOUBLE_EQ(panel->edge_position_settings->edge_pos_lb->minimum(), 0.0);
    EXPECT_DOUBLE_EQ(panel->edge_position_settings->edge_pos_lb->maximum(), 1.0);
    // The setpoint and the lower edge step by 0.01, the last digit of the two-decimal form in
    // which they are sent.
    for (DblSpinner* box : {panel->ramp_settings->setpoint, panel->edge_position_settings->edge_pos_lb})
        EXPECT_DOUBLE_EQ(box->singleStep(), 0.01);
    EXPECT_EQ(panel->ramp_settings->modulation->text(), "None");
    EXPECT_FALSE(panel->gain_settings->invert->isChecked());
    EXPECT_TRUE(panel->edge_position_settings->isEnabled());
    EXPECT_FALSE(panel->export_settings->btn_long_term_logger->isEnabled());
    EXPECT_EQ(panel->eagle_eye_settings->btn_abort_measurement->height(), 41);
    EXPECT_EQ(panel->eagle_eye_settings->btn_abort_measurement->text(), "Abort EE measurement");
}

TEST_F(FactoryPanelTest, EachControlSendsItsCommandInItsExactForm) {
    build();
    auto* g = panel->gain_settings;
    auto* r = panel->ramp_settings;
    auto* e = panel->edge_position_settings;
    // A separate connection gives the driver known edge positions, in the order lock, lower,
    // upper. The panel reads them back before each edge change, so the last three steps below
    // depend on this line.
    JUVDevice(QStringLiteral("127.0.0.1:%1").arg(server->port())).cmd(QStringLiteral("SLAVE,EDGEPOS,0.58,0.55,0.60"));
    // The driver records commands from every connection, so the set-up command has to be dropped
    // before the panel's silence is checked.
    driver->clear_received();
    e->setReading(QStringLiteral("0.58 0.55 0.60"));
    EXPECT_TRUE(sent().empty());  // readings never send

    // One change of a control, and the complete list of commands it must cause, in order.
    struct Step {
        std::function<void()> act;
        std::vector<std::string> expected;
    };
    // The steps run in order on one panel, and the edge steps build on each other. From 0.58,
    // 0.55, 0.60 the lower bound becomes 0.56, then the upper 0.62, then the lock 0.59, each time
    // keeping the earlier changes. An edge change asks for the driver's values first and then
    // sends all three. A new ramp amplitude sends the bias current with six decimals and then a
    // span of 1.0.
    const Step steps[] = {
        {[&] { g->Kp->setValue(1.5); }, {"SLAVE,KP,1.50"}},
        {[&] { g->Ki->setValue(0.25); }, {"SLAVE,KI,0.25"}},
        {[&] { g->step->setValue(3); }, {"SLAVE,STEP,3.00"}},
        {[&] { g->invert->setChecked(true); }, {"SLAVE,INVERT,1"}},
        {[&] { g->invert->setChecked(false); }, {"SLAVE,INVERT,0"}},
        {[&] { r->ramp_amp->setValue(25); }, {"CURRENT,BIAS,25.000000 mA", "RAMP,SPAN,1.0"}},
        {[&] { r->setpoint->setValue(0.95); }, {"SLAVE,TH,0.95"}},
        {[&] { e->edge_pos_lb->setValue(0.56); }, {"SLAVE,EDGEPOS", "SLAVE,EDGEPOS,0.58,0.56,0.60"}},
        {[&] { e->edge_pos_ub->setValue(0.62); }, {"SLAVE,EDGEPOS", "SLAVE,EDGEPOS,0.58,0.56,0.62"}},
        {[&] { e->edge_pos_lock->setValue(0.59); }, {"SLAVE,EDGEPOS", "SLAVE,EDGEPOS,0.59,0.56,0.62"}},
    };
    MsgboxRecorder boxes;
    for (const Step& s : steps) {
        // Clearing before each step means that its list holds nothing from the step before.
        driver->clear_received();
        s.act();
        EXPECT_EQ(sent(), s.expected);
    }
    EXPECT_TRUE(boxes.records.isEmpty());

    // The driver took them.
    auto check = std::make_unique<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server->port()));
    // A second connection asks the driver itself, so this checks the state it ended in and not
    // just the text that was sent. The bias sent as 25.000000 mA reads back as "25 mA".
    EXPECT_EQ(check->ask(QStringLiteral("SLAVE,EDGEPOS")).display(), "0.59 0.56 0.62");
    EXPECT_EQ(check->ask(QStringLiteral("CURRENT,BIAS")).display(), "25 mA");
}

// The boxes once showed 0.50 for edges the driver held below their range, and raising one sent
// the other two clamped, changing what the driver held.
TEST_F(FactoryPanelTest, EdgePositionsShowWhatTheDriverHoldsAndOnlyTheChangedOneIsNew) {
    build();
    JUVDevice other(QStringLiteral("127.0.0.1:%1").arg(server->port()));
    other.cmd(QStringLiteral("SLAVE,EDGEPOS,0.24,0.15,0.28"));
    auto* e = panel->edge_position_settings;
    // The boxes are filled from the driver's own reply text, so this also covers the order of the
    // three fields: lock, lower, upper.
    e->setReading(other.ask(QStringLiteral("SLAVE,EDGEPOS")).display());
    EXPECT_DOUBLE_EQ(e->edge_pos_lock->value(), 0.24);
    EXPECT_DOUBLE_EQ(e->edge_pos_lb->value(), 0.15);
    EXPECT_DOUBLE_EQ(e->edge_pos_ub->value(), 0.28);

    driver->clear_received();
    // Only the upper bound is new. The 0.24 and 0.15 in the command are what the driver answered
    // to the query just before it.
    e->edge_pos_ub->setValue(0.30);
    EXPECT_EQ(sent(), (std::vector<std::string>{"SLAVE,EDGEPOS", "SLAVE,EDGEPOS,0.24,0.15,0.30"}));

    // The driver's lock position moved behind the panel's back: a change of the lower bound
    // keeps the driver's, and the box shows it afterwards.
    other.cmd(QStringLiteral("SLAVE,EDGEPOS,0.26,0.15,0.30"));
    driver->clear_received();
    // At this point the lock box still shows 0.24, while the driver holds 0.26. The expected
    // command carries 0.26, which shows that the unchanged values come from the driver's reply and
    // not from the boxes.
    e->edge_pos_lb->setValue(0.12);
    EXPECT_EQ(sent(), (std::vector<std::string>{"SLAVE,EDGEPOS", "SLAVE,EDGEPOS,0.26,0.12,0.30"}));
    // The lock box may take up the driver's value only after the change has been sent, so this
    // polls for it.
    QTRY_COMPARE_WITH_TIMEOUT(e->edge_pos_lock->value(), 0.26, kWaitMs);
    EXPECT_EQ(other.ask(QStringLiteral("SLAVE,EDGEPOS")).display(), "0.26 0.12 0.30");
}

TEST_F(FactoryPanelTest, InvertBoxStartsFromTheDriversAnswer) {
    // This has to come before build(), since the box takes its state from the driver while the
    // panel is being built.
    JUVDevice(QStringLiteral("127.0.0.1:%1").arg(server->port())).cmd(QStringLiteral("SLAVE,INVERT,1"));
    build();
    EXPECT_TRUE(panel->gain_settings->invert->isChecked());
    EXPECT_TRUE(sent().empty());  // the initial state is not sent back
}

TEST_F(FactoryPanelTest, OldFirmwareDisablesEdgePositionsAndNeverSendsThem) {
    driver->set_firmware_version("1.4.2");
    build();
    EdgePositionSettings* e = panel->edge_position_settings;
    EXPECT_FALSE(e->isEnabled());
    // A disabled widget blocks only the operator's input; setValue() still changes it. The empty
    // list therefore shows that the change itself sends nothing, not even the query.
    e->edge_pos_lb->setValue(0.7);
    EXPECT_TRUE(sent().empty());
}

TEST_F(FactoryPanelTest, GainFailuresShowWhileRampSetpointAndEdgeFailuresOnlyLog) {
    build();
    MsgboxRecorder boxes;
    // From here every command gets an error reply until clear_faults().
    driver->set_fault(sim::Fault::ErrorReply);
    panel->ramp_settings->ramp_amp->setValue(40);
    panel->ramp_settings->setpoint->setValue(0.9);
    panel->edge_position_settings->edge_pos_ub->setValue(0.8);
    EXPECT_TRUE(boxes.records.isEmpty());
    EXPECT_DOUBLE_EQ(panel->ramp_settings->ramp_amp->value(), 40);  // keeps the value entered
    // The edge positions are not sent when the driver's own cannot be read.
    EXPECT_EQ(sent(), (std::vector<std::string>{"CURRENT,BIAS,40.000000 mA", "SLAVE,TH,0.90",
                                                "SLAVE,EDGEPOS"}));

    panel->gain_settings->Kp->setValue(2);
    panel->gain_settings->invert->setChecked(true);
    // One box for Kp and one for invert; the three failures before them added none.
    ASSERT_EQ(boxes.records.size(), 2);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
    EXPECT_TRUE(boxes.records[0].text.contains("Simulated failure")) << boxes.records[0].text.toStdString();

    // A failing span after the bias is ignored.
    driver->clear_faults();
    // Only the span fails now, so the bias goes through and both commands are sent. The count of
    // boxes stays at two.
    driver->set_fault_for("RAMP,SPAN", sim::Fault::ErrorReply);
    driver->clear_received();
    panel->ramp_settings->ramp_amp->setValue(20);
    EXPECT_EQ(sent(), (std::vector<std::string>{"CURRENT,BIAS,20.000000 mA", "RAMP,SPAN,1.0"}));
    EXPECT_EQ(boxes.records.size(), 2);
}

TEST(StartCurrents, ParsesCommaSeparatedNumbersOnly) {
    const auto ok = parse_start_currents(QStringLiteral("150, 120,180"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (QVector<double>{150, 120, 180}));
    // value_or() turns a refused list into an empty vector, so a wrong refusal fails the
    // comparison instead of dereferencing an empty optional.
    EXPECT_EQ(parse_start_currents(QStringLiteral(" 99.5 ")).value_or(QVector<double>{}), QVector<double>{99.5});
    for (const char* bad : {"", "   ", "150; 120", "150,", ",150", "150,,120", "abc", "150 mA", "nan", "inf"})
        EXPECT_FALSE(parse_start_currents(QString::fromLatin1(bad))) << bad;
}

TEST_F(FactoryPanelTest, SeriesInputStartsTheSeriesOrSaysTheListIsInvalid) {
    build();
    QString answer;
    bool cancel = false;
    QStringList prompts;
    // Replaces the input dialog, which would otherwise wait for an operator. No value means
    // cancelled, which is not the same as an empty answer: the empty answer is reported as an
    // invalid list.
    panel->prompt_text = [&](QWidget* parent, const QString& title, const QString& prompt) -> std::optional<QString> {
        EXPECT_EQ(parent, &window);
        prompts << title + "|" + prompt;
        if (cancel) return std::nullopt;
        return answer;
    };
    MsgboxRecorder boxes;
    QSignalSpy currents(factory.get(), &FactoryWorker::change_current);

    cancel = true;
    panel->eagle_eye_settings->btn_measure_multiple_mode->click();
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0], "Enter start currents|Enter a comma-separated list of currents (in mA) to measure the mode widths");

    cancel = false;
    for (const char* bad : {"", "150; 120", "150,120,"}) {
        answer = QString::fromLatin1(bad);
        panel->eagle_eye_settings->btn_measure_multiple_mode->click();
    }
    // Lets queued calls and signals be delivered before the checks that nothing was started.
    QCoreApplication::processEvents();
    // Four clicks have been made so far but only three boxes are expected, because cancelling must
    // stay silent.
    ASSERT_EQ(boxes.records.size(), 3);
    for (const auto& box : boxes.records) {
        EXPECT_TRUE(box.text.contains("Invalid list of values"));
        EXPECT_EQ(box.parent, &window);
    }
    EXPECT_FALSE(factory->series_active());
    EXPECT_TRUE(currents.isEmpty());

    answer = QStringLiteral("150, 120,180");
    panel->eagle_eye_settings->btn_measure_multiple_mode->click();
    // The signal may already have arrived during the click. wait() reacts only to a new emission,
    // so the count is looked at first.
    ASSERT_TRUE(currents.size() > 0 || currents.wait(kWaitMs));
    EXPECT_DOUBLE_EQ(currents[0][0].toDouble(), 150.0);  // the first start current, as entered
    EXPECT_TRUE(factory->series_active());

    // The abort drops the series and leaves the measurement idle.
    panel->eagle_eye_settings->btn_abort_measurement->click();
    QTRY_VERIFY_WITH_TIMEOUT(!factory->series_active(), kWaitMs);
    EXPECT_EQ(factory->mode_width_state(), MODE_WIDTH_NONE);
}

TEST_F(FactoryPanelTest, MeasureModeWidthWithoutAnAnalyserIsRefusedAtOnce) {
    build();
    // The test makes this connection itself, so that progress reported by the worker can reach the
    // panel's label.
    QObject::connect(factory.get(), &FactoryWorker::mode_progress, panel.get(),
                     &KPXFactorySettings::show_mode_progress);
    QSignalSpy lock(factory.get(), &FactoryWorker::toggle_lock);
    QSignalSpy errors(factory.get(), &FactoryWorker::got_error);
    panel->eagle_eye_settings->btn_measure_mode_width->click();
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, kWaitMs);
    EXPECT_EQ(errors[0][0].toString(), "Requires EagleEye");
    // No lock signal means the request was refused before the measurement touched the laser's
    // lock.
    EXPECT_TRUE(lock.isEmpty());
    EXPECT_EQ(factory->mode_width_state(), MODE_WIDTH_NONE);
    EXPECT_EQ(panel->eagle_eye_settings->measurement_state->text(), "Idle");
}

TEST_F(FactoryPanelTest, WhileAMeasurementRunsOnlyAbortCanBeClicked) {
    build();
    EagleEyeSettings* box = panel->eagle_eye_settings;
    // The slot is called directly, with no measurement behind it. Its first argument switches the
    // two start buttons off or on, and Abort stays enabled in both cases.
    panel->show_mode_progress(true, "Searching upper edge: 118.4 mA, step 0.1");
    EXPECT_EQ(box->measurement_state->text(), "Searching upper edge: 118.4 mA, step 0.1");
    EXPECT_FALSE(box->btn_measure_mode_width->isEnabled());
    EXPECT_FALSE(box->btn_measure_multiple_mode->isEnabled());
    EXPECT_TRUE(box->btn_abort_measurement->isEnabled());
    panel->show_mode_progress(false, "Done");
    EXPECT_TRUE(box->btn_measure_mode_width->isEnabled());
    EXPECT_TRUE(box->btn_measure_multiple_mode->isEnabled());
    EXPECT_TRUE(box->btn_abort_measurement->isEnabled());
}

TEST_F(FactoryPanelTest, EagleEyeControlsReachTheWorkerAndItsRecordComesBack) {
    build();
    QObject::connect(factory.get(), &FactoryWorker::got_ee_data, panel.get(),
                     &KPXFactorySettings::show_eagle_eye_data);
    QSignalSpy errors(factory.get(), &FactoryWorker::got_error);
    QSignalSpy records(factory.get(), &FactoryWorker::got_ee_data);

    // A record fills the plot and both indicators.
    EagleEyeData record;
    // The three lengths differ, 4, 3 and 2, so the counts below would reveal curves filled from
    // the wrong array.
    record.raw_data = {1, 2, 3, 4};
    record.fitted_data = {1, 2, 3};
    record.residuals = {0, 5};
    record.ee_status = true;
    record.ee_connected = true;
    // Called as a plain function, this emits nothing, so the records spy is still empty when the
    // waits below begin.
    panel->show_eagle_eye_data(record);
    EXPECT_EQ(panel->eagle_eye_plot->raw_data->dataCount(), 4);
    EXPECT_EQ(panel->eagle_eye_plot->fitted_data->dataCount(), 3);
    EXPECT_DOUBLE_EQ(panel->eagle_eye_plot->residuals->data()->at(1)->value, 5);
    EXPECT_TRUE(panel->eagle_eye_settings->ee_status->isChecked());
    EXPECT_TRUE(panel->eagle_eye_settings->ee_connected->isChecked());

    // Unticking disconnects: the worker's record empties the plot and clears both indicators.
    QTest::mouseClick(panel->eagle_eye_settings->ee_connected, Qt::LeftButton);
    ASSERT_TRUE(records.wait(kWaitMs));
    EXPECT_EQ(panel->eagle_eye_plot->raw_data->dataCount(), 0);
    EXPECT_FALSE(panel->eagle_eye_settings->ee_status->isChecked());
    EXPECT_FALSE(panel->eagle_eye_settings->ee_connected->isChecked());

    // Ticking with no analyser attached reports it and leaves the box unticked.
    QTest::mouseClick(panel->eagle_eye_settings->ee_connected, Qt::LeftButton);
    ASSERT_TRUE(records.wait(kWaitMs));
    ASSERT_GE(errors.size(), 1);
    EXPECT_EQ(errors.last()[0].toString(), "No EagleEye found");
    EXPECT_FALSE(panel->eagle_eye_settings->ee_connected->isChecked());

    // "Fit data" runs the fit with its failures shown (no scan has been read).
    const int before = errors.size();
    panel->eagle_eye_settings->btn_fit_data->click();
    QTRY_VERIFY_WITH_TIMEOUT(errors.size() > before, kWaitMs);
}

TEST_F(FactoryPanelTest, ExportSpanCallsTheWindowAndTheIndicatorIgnoresClicks) {
    build();
    panel->export_settings->btn_export_span->click();
    EXPECT_EQ(exports, 1);
    // A real mouse click would toggle an ordinary check box; this one only displays a state and
    // must stay unticked.
    QTest::mouseClick(panel->eagle_eye_settings->ee_status, Qt::LeftButton);
    EXPECT_FALSE(panel->eagle_eye_settings->ee_status->isChecked());
}

TEST(QntBox, LabelAndCurvesFollowTheWavemetersReports) {
    QNTLayoutBox box;
    box.show_frequency(384.23);
    // The label shows the vacuum wavelength, which is the speed of light over the frequency:
    // 299792.458 / 384.23 gives 780.242193 nm.
    EXPECT_EQ(box.frequency_THz->text(), "780.242193 nm (vac)");
    // Readings like these are dropped, and the label keeps the last good value instead of showing
    // a meaningless wavelength.
    for (double ignored : {-1.0, 100.0, 1200.0}) {
        box.show_frequency(ignored);
        EXPECT_EQ(box.frequency_THz->text(), "780.242193 nm (vac)") << ignored;
    }
    box.show_error(QStringLiteral("Underexposed"));
    EXPECT_EQ(box.frequency_THz->text(), "780.242193 nm (vac)");
    // Unlike the "Underexposed" report above, this error replaces the wavelength. Only the quoted
    // message is shown, without the wrapper and the command that was tried.
    box.show_error(QStringLiteral(R"(DeviceError("Signal too low", tried "WAVE,THZ"))"));
    EXPECT_EQ(box.frequency_THz->text(), "Signal too low");

    box.show_fringes(Fringes{{1, 2}, {3}, {4}});  // fewer than four: ignored
    for (QCPGraph* curve : box.qnt_plots) EXPECT_EQ(curve->dataCount(), 0);
    box.show_fringes(Fringes{{1, 2}, {3}, {4, 5, 6}, QVector<double>(497, 7.0)});
    EXPECT_EQ(box.qnt_plots[0]->dataCount(), 2);
    EXPECT_EQ(box.qnt_plots[2]->dataCount(), 3);
    EXPECT_EQ(box.qnt_plots[3]->dataCount(), 497);
    // Keys are sample indices starting at 0, so the last of 497 points has key 496.
    EXPECT_DOUBLE_EQ(box.qnt_plots[3]->data()->at(496)->key, 496);
}
