// The device server's picture of the driver: a report's readings and the state derived from them.
#include <gtest/gtest.h>

#include "driver_snapshot.h"

namespace {

// Fills a report with fixed readings plus a chosen lock code and current switch, so the tests can
// drive a DriverSnapshot without a device. A report goes in through take_report, which sets the
// snapshot's fields; state_of and status_of then derive the state and its text from those fields
// together with answering and last_error. The lock code is given as hex digits and stored as an
// integer, so "A" becomes 10. Some readings are numbers and others text, such as TEMP, which
// take_report has to convert.
Report report(const char* lock, const char* current_on) {
    Report r;
    r.insert(QStringLiteral("LOCK"), QString::fromLatin1(lock).toInt(nullptr, 16));
    r.insert(QStringLiteral("KPX"), QStringLiteral("120.000"));
    r.insert(QStringLiteral("PDV"), QStringLiteral("0.512"));
    r.insert(QStringLiteral("TEC_ONOFF"), QStringLiteral("ON"));
    r.insert(QStringLiteral("ONOFF"), QString::fromLatin1(current_on));
    r.insert(QStringLiteral("ISET"), 120.5);
    r.insert(QStringLiteral("TSET"), 25.0);
    r.insert(QStringLiteral("SPAN"), 0.05);
    r.insert(QStringLiteral("RAMP"), 30.0);
    r.insert(QStringLiteral("THRESH"), 0.8);
    r.insert(QStringLiteral("MOD"), QStringLiteral("N"));
    r.insert(QStringLiteral("TEMP"), QStringLiteral("25.03"));
    return r;
}

TEST(DriverSnapshot, TakesTheReportsReadings) {
    DriverSnapshot s;
    s.take_report(report("A", "ON"));
    EXPECT_EQ(s.lock_code, 10);
    EXPECT_TRUE(s.locked);
    EXPECT_TRUE(s.stable);
    EXPECT_DOUBLE_EQ(s.actual_temperature, 25.03);
    EXPECT_DOUBLE_EQ(s.current, 120.5);
    EXPECT_DOUBLE_EQ(s.photodiode, 0.512);
    EXPECT_TRUE(s.tec_on);
    EXPECT_TRUE(s.current_on);
    EXPECT_FALSE(s.ramp_on);  // span below 0.1

    // The second TEMP takes the place of the good one, leaving a report with a single unreadable
    // reading. That alone must make take_report throw.
    Report bad = report("0", "ON");
    bad.insert(QStringLiteral("TEMP"), QStringLiteral("n/a"));
    EXPECT_THROW(s.take_report(bad), ValueError);
}

TEST(DriverSnapshot, StateFollowsLinkCurrentAndLock) {
    struct Case {
        bool answering;
        const char* lock;
        const char* current_on;
        DriverState state;
        const char* status;
    };
    // The order of precedence shows in the first two rows: a silent driver is a Fault although its
    // current is on, and current off gives Off although code 2 would otherwise mean Moving. With
    // the current on, codes 0 and 1 count as not locked, 2 as locked, and A (binary 1010, so 2 and
    // 8 together) as locked and stable.
    const Case cases[] = {
        {false, "0", "ON", DriverState::Fault, "The driver does not answer since "},
        {true, "2", "OFF", DriverState::Off, "The laser current is off"},
        {true, "0", "ON", DriverState::On,
         "The laser current is on, not locked (lock code 0x0000)"},
        {true, "1", "ON", DriverState::On,
         "The laser current is on, not locked (lock code 0x0001)"},
        {true, "2", "ON", DriverState::Moving, "Lock engaged, not yet stable (lock code 0x0002)"},
        {true, "A", "ON", DriverState::Running, "Locked and stable (lock code 0x000A)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        DriverSnapshot s;
        s.take_report(report(c.lock, c.current_on));
        // Set after take_report, so the case's value stands whatever the report did to the flag.
        s.answering = c.answering;
        s.last_error = QStringLiteral("timed out\nafter 1 s");
        EXPECT_EQ(state_of(s), c.state);
        EXPECT_TRUE(status_of(s).startsWith(QLatin1String(c.status))) << status_of(s).toStdString();
        EXPECT_FALSE(status_of(s).contains(QLatin1Char('\n')));
    }
}

TEST(DriverSnapshot, StartingUntilTheFirstReportOrFailure) {
    DriverSnapshot s;  // nothing tried yet
    EXPECT_EQ(state_of(s), DriverState::Init);
    s.answering = true;  // connected, no report yet
    EXPECT_EQ(state_of(s), DriverState::Init);
    EXPECT_TRUE(
        status_of(s).startsWith(QLatin1String("Connected; waiting for the driver's first")));

    DriverSnapshot refused;  // the first connection failed
    // Neither snapshot has had a report or is answering; the error text alone turns Init into
    // Fault.
    refused.last_error = QStringLiteral("Connection refused");
    EXPECT_EQ(state_of(refused), DriverState::Fault);
    EXPECT_TRUE(status_of(refused).endsWith(QLatin1String(": Connection refused")));
}

}  // namespace
