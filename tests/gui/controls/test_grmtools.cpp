// Driver dialog inputs and the GRM state reader, against a small fake GRM driver over TCP.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "core/link/juvdevice.h"
#include "fake_grm.h"
#include "gui/controls/GRMtools.h"
#include "gui/toolkit/juvui_testing.h"

namespace {

using Replies = FakeGrm::Replies;

// A complete answer to REPORT: name and value joined by a colon, entries parted by commas. The
// tests expect some entries under other names, such as Kp as "PID,P" and TCURRENT as "TECiMax".
const std::string kReport =
    "TEC:ON,TEMP:25.01,TSET:25.00,Kp:1.0,Ki:0.1,Kd:0.01,INVERT:OFF,TMAX:40,TMIN:10,"
    "TCURRENT:1.5,ITEC:0.2,VTEC:0.8,AUTOTEC:ON,CURRENT:ON,ISET:120.0,VMAX:2.5,PDOVERRIDE:OFF,"
    "KPX:119.8,ILIM:200,VLD:1.9,MOD:EXT,INTERLOCK:OK,KEY:ON,PDV:0.5,PDVSET:0.6,PDISET:1.0";

// The single queries used when there is no report, in the order in which they are sent. The order
// matters, as the tests compare it with what the fake received. "PID,P" is one command that
// contains a comma, not two.
const std::vector<std::string> kFallback = {
    "CURRENT", "TEC",   "TEMP",  "TSET",  "INTERLOCK",  "ILIM",     "AUTOTEC",   "INVERT",
    "ISET",    "KPX",   "VMAX",  "TMIN",  "TMAX",       "TCURRENT", "ITEC",      "VTEC",
    "VLD",     "PID,P", "PID,I", "PID,D", "MODULATION", "KEY",      "PDOVERRIDE"};

// Answers each fallback query with its own name and a second word, for example "v_TEMP unit" for
// TEMP. A value stored under the wrong key or with its unit still attached therefore shows up in
// the checks.
std::map<std::string, std::string> fallbackReplies() {
    std::map<std::string, std::string> replies;
    for (const auto& command : kFallback) replies[command] = "v_" + command + " unit";
    return replies;
}

// Opens a device on the fake's own port on this machine. In the tests the fake is declared before
// the device, so it is still there when the device is destroyed.
std::unique_ptr<JUVDevice> connect(const FakeGrm& fake) {
    return std::make_unique<JUVDevice>(QStringLiteral("127.0.0.1"), fake.port(), 1.0, QString(),
                                       false);
}

// A missing key gives an empty map and adds nothing to config, so a test can check for an absent
// group with isEmpty().
QVariantMap sub(const QVariantMap& config, const char* key) {
    return config[key].toMap();
}

}  // namespace

TEST(GrmRead, ReportWithFailingStatusAndRamp) {
    // RAMP,INFO has no reply here, so the fake reports it as unknown. Neither that nor the busy
    // status stops the reading: the first gives an empty ramp, the second only fills "err" with
    // the text after "ERR: ".
    FakeGrm fake(Replies{{"STATUS", "ERR: Busy"}, {"LOG,PENDING", "2"}, {"REPORT", kReport}});
    auto grm = connect(fake);
    QVariantMap config;
    ASSERT_TRUE(grmRead(*grm, config));
    EXPECT_EQ(config["err"].toString(), "Busy");
    EXPECT_TRUE(config["ramp"].value<TextDict>().empty());
    EXPECT_EQ(config["events"].toString(), "2");
    EXPECT_EQ(sub(config, "hb"), (QVariantMap{{"v", "0.5"}, {"vset", "0.6"}, {"iset", "1.0"}}));
    const QVariantMap temp = sub(config, "temp");
    EXPECT_EQ(temp["onoff"], "ON");
    EXPECT_EQ(temp["actual"], "25.01");
    EXPECT_EQ(temp["PID,P"], "1.0");
    EXPECT_EQ(temp["PID,D"], "0.01");
    EXPECT_EQ(temp["TECiMax"], "1.5");
    EXPECT_EQ(temp.size(), 13);
    const QVariantMap curr = sub(config, "curr");
    EXPECT_EQ(curr["actual"], "119.8");
    EXPECT_EQ(curr["modulation"], "EXT");  // copied from MOD
    EXPECT_EQ(curr.size(), 8);
    EXPECT_EQ(config["interlock"], "OK");
    EXPECT_EQ(config["key"], "ON");
    // Exactly four commands: once the report has been understood, no single query follows.
    EXPECT_EQ(fake.received(),
              (std::vector<std::string>{"STATUS", "RAMP,INFO", "LOG,PENDING", "REPORT"}));
}

TEST(GrmRead, FallbackQueriesWhenReportIsUnknown) {
    auto replies = fallbackReplies();
    replies["STATUS"] = "OK";
    replies["RAMP,INFO"] = "SPAN:10,AMP:2";
    FakeGrm fake(replies);
    auto grm = connect(fake);
    QVariantMap config;
    ASSERT_TRUE(grmRead(*grm, config));
    EXPECT_EQ(config["err"].toString(), "");
    // The keys keep the order of the reply, SPAN before AMP, and are not sorted.
    EXPECT_EQ(config["ramp"].value<TextDict>().keys(), (QStringList{"SPAN", "AMP"}));
    EXPECT_EQ(config["events"].toString(), "");  // "LOG,PENDING" unknown
    // The "hb" values come only from the report. The fallback has no queries for them, so the
    // group stays empty.
    EXPECT_TRUE(sub(config, "hb").isEmpty());
    const QVariantMap temp = sub(config, "temp");
    EXPECT_EQ(temp["actual"], "v_TEMP");  // first word only
    EXPECT_EQ(temp["PID,P"], "v_PID,P");
    EXPECT_EQ(temp["PID,I"], "v_PID,I");
    EXPECT_EQ(sub(config, "curr")["modulation"], "v_MODULATION");
    EXPECT_EQ(config["key"], "v_KEY");

    // REPORT is tried first, and its failure starts the whole fallback list. No fallback query may
    // be skipped or sent twice.
    std::vector<std::string> expected{"STATUS", "RAMP,INFO", "LOG,PENDING", "REPORT"};
    expected.insert(expected.end(), kFallback.begin(), kFallback.end());
    EXPECT_EQ(fake.received(), expected);
}

TEST(GrmRead, FailingFallbackQueryReturnsFalse) {
    auto replies = fallbackReplies();
    replies["STATUS"] = "OK";
    // KEY is the last query but one, so nearly all values have been read by the time it fails.
    replies.erase("KEY");
    FakeGrm fake(replies);
    auto grm = connect(fake);
    QVariantMap config;
    EXPECT_FALSE(grmRead(*grm, config));
    // Reading stops at the failing query: PDOVERRIDE, which would come next, is not sent.
    EXPECT_EQ(fake.received().back(), "KEY");
    // The temperature queries were answered before KEY failed, yet nothing of them is stored. The
    // groups are filled in only after the queries have succeeded.
    EXPECT_FALSE(config.contains("temp"));
}

TEST(GrmRead, FailuresThatReachTheCaller) {
    {
        FakeGrm fake(Replies{{"REPORT", kReport}});  // STATUS: "ERR: Unknown command"
        auto grm = connect(fake);
        QVariantMap config;
        // An unknown STATUS is an exception, unlike the "ERR: Busy" above that is merely noted. It
        // ends the reading after the first command, although a good report was waiting.
        EXPECT_THROW(grmRead(*grm, config), DeviceError);
        EXPECT_EQ(fake.received().size(), 1u);
    }
    {
        // A report that arrives but lacks entries is an error of its own. It must not lead to the
        // fallback queries, which are for devices that don't know REPORT.
        FakeGrm fake(Replies{{"STATUS", "OK"}, {"REPORT", "TEC:ON,TEMP:25"}});  // values missing
        auto grm = connect(fake);
        QVariantMap config;
        EXPECT_THROW(grmRead(*grm, config), DeviceError);
    }
}

TEST(GrmVersion, IdentityEntries) {
    // The reply is split at blanks: the second word is the board, the third the firmware version
    // and the fourth the serial number.
    FakeGrm fake(Replies{{"INFO", "GRM GRM-2-3 1.3.0 12345"}});
    auto grm = connect(fake);
    QVariantMap config;
    grmVersion(*grm, config);
    EXPECT_EQ(config["boardinfo"], "GRM-2-3");
    EXPECT_EQ(config["firmwareversion"], "1.3.0");
    EXPECT_EQ(config["serialnum"], "12345");
    EXPECT_TRUE(config["newtype"].toBool());
    EXPECT_FALSE(config["iap"].toBool());

    // The same map is filled again, so both flags must be written on each call and not only when
    // they are true.
    fake.setReply("INFO", "GRM GRM-2-3 0.9.1-IAP 12345");
    grmVersion(*grm, config);
    EXPECT_FALSE(config["newtype"].toBool());
    EXPECT_TRUE(config["iap"].toBool());

    // With a single word there is no board, version or serial number to take, which is an error
    // and not a set of empty entries.
    fake.setReply("INFO", "GRM");
    EXPECT_THROW(grmVersion(*grm, config), DeviceError);
}

TEST(IsEnabled, ExactOffWords) {
    // The comparison is case-sensitive and everything but the four off words counts as on, even an
    // empty string: "None" is on, "NONE" is off.
    for (const char* on : {"ON", "YES", "1", "", "off", "None"}) EXPECT_TRUE(isEnabled(on)) << on;
    for (const char* off : {"OFF", "NO", "NONE", "0"}) EXPECT_FALSE(isEnabled(off)) << off;
}

namespace {

// The smallest window a dialog field can work with: it hands out the device through grm(). It only
// borrows the pointer, so the device has to outlive it.
class GrmWindow : public QWidget, public GrmDialog {
public:
    explicit GrmWindow(JUVDevice* dev) : dev_(dev) {}
    JUVDevice* grm() const override { return dev_; }

private:
    JUVDevice* dev_;
};

// Members are built in the order of their declaration, and each needs the one before it: the
// device needs the fake's port, the window the device, the field the window. They go in reverse,
// the field first. Reordering them would break both.
struct InputFixture : ::testing::Test {
    InputFixture()
        : fake(Replies{{"ISET", "119.0 mA"}}),
          grm(connect(fake)),
          window(grm.get()),
          field("ISET", &window, "mA") {
        window.show();
    }
    // Uses key events instead of setText(), so the field sees the same input as from an operator.
    // Return then finishes the edit, which makes the field send its command.
    void edit(const QString& text) {
        field.clear();
        QTest::keyClicks(&field, text);
        QTest::keyClick(&field, Qt::Key_Return);
    }
    FakeGrm fake;
    std::unique_ptr<JUVDevice> grm;
    GrmWindow window;
    dialogInput field;
};

}  // namespace

using DialogInputTest = InputFixture;

TEST_F(DialogInputTest, ShowsTheAcknowledgedOrReportedValue) {
    // The field was given only its window and has to find the device through it.
    EXPECT_EQ(field.device(), grm.get());
    EXPECT_EQ(field.maximumWidth(), 125);
    EXPECT_EQ(field.styleSheet(), "font-size: 11pt");
    // Each case pairs the answer to "ISET,120 mA" with the text then shown and the commands sent.
    // "OK: Now 120.5 mA" holds a number with the field's unit, so 120.5 is shown straight away.
    // "Clipped" holds none, so the field sends a bare ISET and shows 119.0 from the fixture's
    // "119.0 mA".
    const struct {
        const char* ack;
        const char* shown;
        std::vector<std::string> sent;
    } cases[] = {
        {"OK: Now 120.5 mA", "120.5", {"ISET,120 mA"}},
        {"OK: 120.5 mA", "120.5", {"ISET,120 mA"}},
        {"Clipped", "119.0", {"ISET,120 mA", "ISET"}},  // asked afresh
        {"OK: Now", "119.0", {"ISET,120 mA", "ISET"}},  // no value in the acknowledgement
    };
    for (const auto& c : cases) {
        fake.setReply("ISET,120 mA", c.ack);
        // Forgets the commands of the previous case, so that the list compared below belongs to
        // this one alone.
        fake.clearReceived();
        edit("120");
        EXPECT_EQ(field.text(), c.shown) << c.ack;
        EXPECT_EQ(fake.received(), c.sent) << c.ack;
    }
    // Finishing again without a change sends nothing.
    fake.clearReceived();
    QTest::keyClick(&field, Qt::Key_Return);
    EXPECT_TRUE(fake.received().empty());
}

TEST_F(DialogInputTest, FieldWithoutUnitEndsTheCommandInABlank) {
    // Here the device is passed directly, and without a unit.
    dialogInput plain("TSET", grm.get(), &window);
    // The blank at the end belongs to the command: name, comma, typed text, blank, then the unit,
    // which is empty here.
    fake.setReply("TSET,25.5 ", "OK: Now 25.50 C");
    plain.setText("");
    QTest::keyClicks(&plain, "25.5");
    QTest::keyClick(&plain, Qt::Key_Return);
    EXPECT_EQ(fake.received(), std::vector<std::string>{"TSET,25.5 "});
    EXPECT_EQ(plain.text(), "25.50");  // no field unit: any unit is accepted
}

TEST_F(DialogInputTest, FailingSendShowsAnErrorBoxAndKeepsTheText) {
    fake.setReply("ISET,500 mA", "ERR: Out of range");
    // The recorder has to exist before the edit, because it catches the error box that the failing
    // send opens.
    juvui::testing::MsgboxRecorder boxes;
    edit("500");
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_TRUE(boxes.records[0].text.contains("Out of range"));
    EXPECT_TRUE(boxes.records[0].text.contains("sendCmd"));
    // The rejected text stays in the field, so the operator can correct it instead of typing it
    // again.
    EXPECT_EQ(field.text(), "500");
}

TEST_F(DialogInputTest, SetAndFocusSet) {
    field.set("1.5", "A");  // another unit: not shown
    EXPECT_EQ(field.text(), "");
    // Without a unit there is nothing to compare, so the value is taken as it is.
    field.set("1.5");
    EXPECT_EQ(field.text(), "1.5");
    // focusSet() takes value and unit in one string, as a device reports them, and shows only the
    // number.
    field.focusSet("130.25 mA");
    EXPECT_EQ(field.text(), "130.25");

    QApplication::setActiveWindow(&window);
    field.setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field.hasFocus());
    field.focusSet("99 mA");  // the operator is editing
    EXPECT_EQ(field.text(), "130.25");
    // Unlike focusSet(), set() writes even while the field has the focus. It also selects the new
    // text, so the next key typed replaces it.
    field.set("7", "mA");
    EXPECT_EQ(field.selectedText(), "7");

    bigDialogInput big(&window);
    EXPECT_EQ(big.maximumWidth(), 225);
    EXPECT_EQ(big.styleSheet(), "font-size: 15pt");
}

TEST(DialogLabels, StyleAndText) {
    dialogLabel small("Temp");
    // The label adds a blank after its text, which keeps it apart from what follows.
    EXPECT_EQ(small.text(), "Temp ");
    EXPECT_EQ(small.styleSheet(), "font-size: 11pt");
    EXPECT_EQ(small.textFormat(), Qt::RichText);
    bigDialogLabel big("Set");
    EXPECT_EQ(big.styleSheet(), "font-size: 15pt");
}
