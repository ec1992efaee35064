// The simulated driver's command vocabulary and physics, over a real TCP link.
#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

using simtest::dict_value;

namespace {

// Gives the index of the first smallest value. An empty vector yields 0, which is no valid index
// into it, so the size has to be known before the result is used as one.
size_t argmin(const std::vector<float>& v) {
    return static_cast<size_t>(std::min_element(v.begin(), v.end()) - v.begin());
}

}  // namespace

// The steps build on each other: the name given by set_info is what DEVNAME reads, and a name set
// over the link shows up in turn inside the INFO reply.
TEST_F(SimDriverTest, IdentityAndVersions) {
    EXPECT_EQ(client->ask("info"), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
    EXPECT_EQ(client->ask("INFO"), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
    EXPECT_EQ(client->ask("version"), "UC: 1.4.3, DISP: 1.0.0");
    EXPECT_EQ(client->ask("VER"), "UC: 1.4.3, DISP: 1.0.0");

    // Both setters act on the running driver, and the connection opened before them sees the new
    // strings in its next reply.
    driver->set_firmware_version("1.5.0");
    driver->set_info("KPX", "KPXD-ILD-R4", "Bench unit", "KPX00099");
    EXPECT_EQ(client->ask("INFO"), "KPX KPXD-ILD-R4 1.5.0 Bench unit KPX00099");

    EXPECT_EQ(client->ask("DEVNAME"), "Bench unit");
    // The quotes keep the comma inside the name instead of splitting it into two arguments. They
    // are stripped on the way in, so the name reads back without them.
    EXPECT_EQ(client->ask("DEVNAME,\"Lab 3, left\""), "OK");
    EXPECT_EQ(client->ask("DEVNAME"), "Lab 3, left");
    EXPECT_EQ(client->ask("info"), "KPX KPXD-ILD-R4 1.5.0 Lab 3, left KPX00099");
    // An empty quoted name clears the stored one, and reading it then gives an error line rather
    // than an empty reply.
    EXPECT_EQ(client->ask("DEVNAME,\"\""), "OK");
    EXPECT_EQ(client->ask("DEVNAME"), "ERR: Not set");
    EXPECT_EQ(client->ask("DEVNAME," + std::string(40, 'x')), "ERR: Name too long");
}

// The rows run in order against one driver, so state carries over from row to row. The check after
// the loop depends on it: the last ISET row leaves 99.5 mA behind.
TEST_F(SimDriverTest, SetPointsReadBack) {
    struct Case {
        const char* set;
        const char* get;
        const char* expected;
    };
    // A current without a unit counts as mA, and one in A is converted: 0.1 A reads back as 0.1 *
    // 1000 = 100.000 mA. ISET replies carry three decimals, while BIAS drops trailing zeros, so
    // 12.500000 comes back as 12.5. Several rows write through one spelling and read through
    // another to show that both reach the same value.
    const Case cases[] = {
        {"ISET,123.450000 mA", "ISET", "123.450 mA"},
        {"ISET,0.1 A", "CURRENT,ISET", "100.000 mA"},
        {"CURRENT,ISET,99.5", "ISET", "99.500 mA"},
        {"TSET,25.500000", "TSET", "25.500 C"},
        {"CURRENT,BIAS,30 mA", "CURRENT,BIAS", "30 mA"},
        {"CURRENT,BIAS,12.500000 mA", "CURRENT,BIAS", "12.5 mA"},
        {"CURRENT,BIAS,0 mA", "CURRENT,BIAS", "0 mA"},
        {"RAMP,SPAN,0.0", "RAMP,SPAN", "0.00"},
        {"RAMP,SPAN,0.05", "RAMP,SPAN", "0.05"},
        {"CURRENT,MOD,N", "CURRENT,MOD", "N"},
        {"SLAVE,TH,0.97", "SLAVE,THRESH", "0.97"},
        {"SLAVE,KP,2.50", "SLAVE,KP", "2.50"},
        {"SLAVE,KI,0.25", "SLAVE,KI", "0.25"},
        {"SLAVE,STEP,0.10", "SLAVE,STEP", "0.10"},
        {"SLAVE,INVERT,1", "SLAVE,INVERT", "1"},
        {"SLAVE,INVERT,0", "SLAVE,INVERT", "0"},
        {"SLAVE,EDGEPOS,0.58,0.56,0.60", "SLAVE,EDGEPOS", "0.58 0.56 0.60"},
        {"TEC,ON", "TEC,ONOFF", "ON"},
        {"TEC,OFF", "TEC,ONOFF", "OFF"},
        {"CURRENT,OFF", "CURRENT", "OFF"},
        {"CURRENT,ON", "CURRENT,ONOFF", "ON"},
        {"CURRENT,OFF", "CURRENT,ONOFF", "OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(client->ask(c.set), "OK");
        EXPECT_EQ(client->ask(c.get), c.expected);
    }
    // With the current on, "CURRENT" reads the applied current rather than "OFF".
    ASSERT_EQ(client->ask("CURRENT,ON"), "OK");
    // This is the set point from the "CURRENT,ISET,99.5" row, unchanged by the switching on and
    // off in the rows after it.
    EXPECT_EQ(client->ask("CURRENT"), "99.500 mA");
}

// Command words are matched by exact case: "info" and "INFO" are both known, "Info" and "iset" are
// not. Surplus words make a command unknown, while a bad value gets a reply that says what is
// wrong with it.
TEST_F(SimDriverTest, UnknownCommandsAndBadArguments) {
    struct Case {
        const char* command;
        const char* reply;
    };
    // The last two rows rely on the state at start: no lock has run yet, so there is no record,
    // and the current is off, so a lock is refused. EDGEPOS takes the position, then the lower and
    // upper bound; in 0.5,0.7,0.6 the lower bound 0.7 exceeds 0.6.
    const Case cases[] = {
        {"FOO", "ERR: Unknown command"},
        {"iset", "ERR: Unknown command"},
        {"Info", "ERR: Unknown command"},
        {"TEC,ON,1", "ERR: Unknown command"},
        {"SLAVE", "ERR: Unknown command"},
        {"ISET,abc mA", "ERR: Invalid argument"},
        {"ISET,12 V", "ERR: Invalid argument"},
        {"ISET,nan", "ERR: Invalid argument"},
        {"ISET,1e9 mA", "ERR: Value out of range"},
        {"TSET,-40", "ERR: Value out of range"},
        {"RAMP,SPAN,2.0", "ERR: Value out of range"},
        {"CURRENT,MOD,a b", "ERR: Invalid argument"},
        {"SLAVE,INVERT,2", "ERR: Invalid argument"},
        {"SLAVE,EDGEPOS,0.5,0.6", "ERR: Invalid argument"},
        {"SLAVE,EDGEPOS,0.5,0.7,0.6", "ERR: Lower bound above upper bound"},
        {"SLAVE,UNLOCK,NOW", "ERR: Invalid argument"},
        {"LOG,BACKLOG", "ERR: Invalid argument"},
        {"LOG,BACKLOG,-1", "ERR: Invalid argument"},
        {"SLAVE,INITIAL", "ERR: No lock data"},
        {"SLAVE,LOCK", "ERR: Laser current is off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(client->ask(c.command), c.reply);
    }
    // A refused setter leaves the value alone.
    EXPECT_EQ(client->ask("ISET"), "120.000 mA");
    // The refused SLAVE,LOCK and SLAVE,UNLOCK,NOW must not have touched the lock state either.
    EXPECT_EQ(lock_code_over_link(), 0);
}

// The commands a unit knows depend on its firmware version: EDGEPOS is missing at 1.4.2 and
// present at the default 1.4.3, which the read-back test above uses.
TEST_F(SimDriverTest, OlderFirmwareDoesNotKnowEdgePositions) {
    driver->set_firmware_version("1.4.2");
    EXPECT_EQ(client->ask("SLAVE,EDGEPOS"), "ERR: Unknown command");
    EXPECT_EQ(client->ask("SLAVE,EDGEPOS,0.58,0.55,0.60"), "ERR: Unknown command");
    // Version parts have to be compared as numbers. Compared as text, "1.10.0" would sort before
    // "1.4.2" and the command would stay unknown. The default values in the reply also show that
    // the setter refused above changed nothing.
    driver->set_firmware_version("1.10.0");
    EXPECT_EQ(client->ask("SLAVE,EDGEPOS"), "0.24 0.15 0.28");
}

// Walks one lock through its codes by stepping simulated time: 0x0 idle, 0x2 while locking, 0xA
// once locked, and back to 0x0 on release. It then compares the two ways of releasing, which
// differ in the current they leave behind.
TEST_F(SimDriverTest, LockProgressesAndReleases) {
    const std::string status = client->ask("SLAVE,STATUS");
    EXPECT_TRUE(
        std::regex_match(status, std::regex(R"(LOCK:[0-9A-F]+,KPX:-?[0-9.]+,PDV:-?[0-9.]+,.*)")))
        << status;
    power_on();
    // Switching the current on does not start a lock by itself; that takes SLAVE,LOCK.
    EXPECT_EQ(lock_code_over_link(), 0x0);

    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    EXPECT_EQ(lock_code_over_link(), 0x2);
    // Two steps of 0.3 s bracket the locking time: after 0.3 s it is still running, after 0.6 s in
    // total it must be done. The code then gains 0x8 on top of 0x2.
    driver->advance_time(0.3);
    EXPECT_EQ(lock_code_over_link(), 0x2);
    driver->advance_time(0.3);
    EXPECT_EQ(lock_code_over_link(), 0xA);

    // The lock-start record places the photodiode band and the start current.
    const std::string initial = client->ask("SLAVE,INITIAL");
    const double pd1 = std::stod(dict_value(initial, "PD1"));
    const double pdl = std::stod(dict_value(initial, "PDL"));
    EXPECT_DOUBLE_EQ(std::stod(dict_value(initial, "KPX")), 120.0);
    EXPECT_LT(pdl, pd1);
    // 2 * PDL - PD1 is PD1 mirrored about the lock level, the lower end of a band centred on PDL.
    // It must not fall below -5.0, the lowest value the scan test accepts. With PD1 at -1 and PDL
    // at -3 it would be exactly -5.
    EXPECT_GE(2 * pdl - pd1, -5.0);
    // Locked, the photodiode sits at the lock level and the current on the dip's flank.
    const std::string locked = client->ask("SLAVE,STATUS");
    EXPECT_NEAR(std::stod(dict_value(locked, "PDV")), pdl, 0.05);
    EXPECT_LT(std::stod(dict_value(locked, "KPX")), 120.0);

    ASSERT_EQ(client->ask("SLAVE,UNLOCK"), "OK");
    EXPECT_EQ(lock_code_over_link(), 0x0);
    // A plain UNLOCK puts the current back on the set point, so the reading is exactly 120 again
    // and not the value found by the lock.
    EXPECT_DOUBLE_EQ(std::stod(dict_value(client->ask("SLAVE,STATUS"), "KPX")), 120.0);

    // HOLD releases too, and keeps the current the lock had found.
    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    driver->advance_time(1.0);
    // Has to be read before the release, while the lock still determines the current.
    const double held = std::stod(dict_value(client->ask("SLAVE,STATUS"), "KPX"));
    ASSERT_EQ(client->ask("SLAVE,UNLOCK,HOLD"), "OK");
    EXPECT_EQ(lock_code_over_link(), 0x0);
    // With HOLD the found current becomes the new set point. std::stod stops at the blank before
    // the unit, and the tolerance absorbs the rounding of ISET to three decimals.
    EXPECT_NEAR(std::stod(client->ask("ISET")), held, 0.01);
    EXPECT_DOUBLE_EQ(std::stod(client->ask("RAMP,SPAN")), 0.0);  // the ramp stays stopped
}

// Here time passes by itself instead of through advance_time, so the test polls and has a deadline
// in case the lock never completes.
TEST_F(SimDriverTest, LockRunsOnTheScaledWallClock) {
    power_on();
    driver->set_time_scale(20.0);  // 0.5 s of locking pass in 25 ms
    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<int> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        const int code = lock_code_over_link();
        // Stores a code only when it differs from the one before, so 2, 2, 2, A is kept as 2, A.
        if (seen.empty() || seen.back() != code) seen.push_back(code);
        if (code == 0xA) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 0xA);
    // Does not demand that 0x2 was seen: on a busy machine the first poll may come after the 25 ms
    // and find 0xA at once. What must not appear is a third code.
    for (int code : seen) EXPECT_TRUE(code == 0x2 || code == 0xA) << code;
}

TEST_F(SimDriverTest, CurrentOffLosesTheLockAndRelockRestartsIt) {
    power_on();
    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    driver->advance_time(1.0);

    // With true the lock is lost and starts over straight away, so the code falls to 0x2 rather
    // than 0x0 and the relock counter goes to 1.
    driver->drop_lock(true);
    EXPECT_EQ(lock_code_over_link(), 0x2);
    // Taken after the relock began, so this is the second lock's record, the one that must still
    // be readable once the current is off.
    const std::string relock_start = client->ask("SLAVE,INITIAL");
    EXPECT_EQ(dict_value(client->ask("SLAVE,STATUS"), "RELOCKS"), "1");
    driver->advance_time(1.0);
    EXPECT_EQ(lock_code_over_link(), 0xA);

    ASSERT_EQ(client->ask("CURRENT,OFF"), "OK");
    EXPECT_EQ(lock_code_over_link(), 0x0);
    // The last lock's record stays readable after the loss.
    EXPECT_EQ(client->ask("SLAVE,INITIAL"), relock_start);
    const auto events = driver->events();
    // back() on an empty vector is undefined, so the size check has to stop the test. The newest
    // event comes last here, the reverse of the order in a LOG,BACKLOG reply.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().message, "Lock lost: current off");
    EXPECT_EQ(events.back().code, 3);
}

// A code set from outside does not develop further on its own, unlike one reached through
// SLAVE,LOCK, but UNLOCK still clears it.
TEST_F(SimDriverTest, ForcedLockCodesStayPut) {
    driver->set_lock_code(0xA);  // a driver found locked at start
    EXPECT_EQ(lock_code_over_link(), 0xA);
    // Forcing the locked code also supplies a lock-start record, which a driver that has not
    // locked yet would refuse to give.
    EXPECT_NE(client->ask("SLAVE,INITIAL").find("PDL:"), std::string::npos);
    driver->set_lock_code(0x4);  // locking without the stable bit
    // Ten seconds are far more than the half second a real lock takes, so a code that still
    // progressed would have changed by now.
    driver->advance_time(10.0);
    EXPECT_EQ(lock_code_over_link(), 0x4);
    EXPECT_EQ(simtest::dict_value(client->ask("SLAVE,STATUS"), "LOCK"), "0004");
    driver->set_lock_code(0x1);
    EXPECT_EQ(lock_code_over_link(), 0x1);
    ASSERT_EQ(client->ask("SLAVE,UNLOCK"), "OK");
    EXPECT_EQ(lock_code_over_link(), 0x0);
}

// The set point alone has no effect while the TEC is off. Switched on, the temperature approaches
// the set point gradually, and switched off it returns to the ambient 22 degrees.
TEST_F(SimDriverTest, TemperatureSettlesWithTheTecAndDriftsBackWithout) {
    const double ambient = std::stod(client->ask("TEC,TEMP"));
    EXPECT_NEAR(ambient, 22.0, 0.01);
    ASSERT_EQ(client->ask("TSET,30.000000"), "OK");
    driver->advance_time(60.0);
    EXPECT_NEAR(std::stod(client->ask("TEC,TEMP")), 22.0, 0.01);  // TEC still off

    ASSERT_EQ(client->ask("TEC,ON"), "OK");
    driver->advance_time(4.0);
    const double partway = std::stod(client->ask("TEC,TEMP"));
    // After 4 s the reading must have covered between 2 and 7 of the 8 degrees from 22 to 30,
    // which rules out both a jump and a standstill.
    EXPECT_GT(partway, 24.0);
    EXPECT_LT(partway, 29.0);
    driver->advance_time(60.0);
    EXPECT_NEAR(std::stod(client->ask("TEC,TEMP")), 30.0, 0.01);
    const std::string reading = client->ask("TEC,TEMP");
    EXPECT_TRUE(std::regex_match(reading, std::regex(R"(\d+\.\d{3} C)"))) << reading;

    ASSERT_EQ(client->ask("TEC,OFF"), "OK");
    // The way back gets ten minutes and a wider tolerance than the 60 s allowed for heating.
    driver->advance_time(600.0);
    EXPECT_NEAR(std::stod(client->ask("TEC,TEMP")), 22.0, 0.05);
    EXPECT_TRUE(std::regex_match(client->ask("TEMP"), std::regex(R"(\d+\.\d\d C)")));
}

// Both scans are taken after the temperature has had 120 s to settle at 25 degrees, so the set
// point is what differs between them.
TEST_F(SimDriverTest, ScanShowsTheDipWhereTheCurrentPutsIt) {
    power_on();
    ASSERT_EQ(client->ask("TSET,25.000000"), "OK");
    driver->advance_time(120.0);

    ASSERT_EQ(client->ask("ISET,115.000000 mA"), "OK");
    const std::vector<float> low = client->ask_floats("SLAVE,SCAN");
    // Must stop the test on a wrong size, because front(), back() and the index from argmin below
    // need a filled vector.
    ASSERT_EQ(low.size(), 1000u);
    for (float v : low) {
        ASSERT_GE(v, -5.0f);
        ASSERT_LE(v, 0.1f);
    }
    // A clear dip: its bottom lies well below the ramp's ends.
    const size_t dip_low = argmin(low);
    EXPECT_LT(low[dip_low], std::min(low.front(), low.back()) - 1.0f);

    ASSERT_EQ(client->ask("ISET,121.000000 mA"), "OK");
    const std::vector<float> high = client->ask_floats("SLAVE,SCAN");
    const size_t dip_high = argmin(high);
    // A higher set point moves the ramp up, so the fixed resonance appears earlier in it.
    EXPECT_LT(dip_high + 100, dip_low);

    // Inverted, the same scan turns positive.
    ASSERT_EQ(client->ask("SLAVE,INVERT,1"), "OK");
    const std::vector<float> inverted = client->ask_floats("SLAVE,SCAN");
    EXPECT_GT(*std::max_element(inverted.begin(), inverted.end()), 1.0f);
}

TEST_F(SimDriverTest, ScanSizeFollowsTheSetting) {
    driver->set_scan_points(4);
    EXPECT_EQ(client->ask_floats("SLAVE,SCAN").size(), 4u);
    driver->set_scan_points(0);
    EXPECT_TRUE(client->ask_floats("SLAVE,SCAN").empty());
    // The link stays in step after binary replies.
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
    // With the current off the photodiode sees only darkness.
    driver->set_scan_points(200);
    for (float v : client->ask_floats("SLAVE,SCAN")) EXPECT_NEAR(v, 0.0f, 0.05f);
}

// Reads the log through the link with a window of 0, which sets no age limit: the power-up record
// comes back although it is more than an hour old.
TEST_F(SimDriverTest, BacklogListsEventsNewestFirst) {
    driver->advance_time(3661.0);  // ages above an hour
    power_on();
    driver->advance_time(2.0);
    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    driver->advance_time(1.0);

    client->send("LOG,BACKLOG,0\r\n");
    const std::string reply = client->read_line();
    std::vector<std::string> records;
    // Records are separated by a single CR, with none after the last. There find() gives npos,
    // substr() takes the rest of the text, and the loop ends after that record is stored.
    for (size_t start = 0;;) {
        const size_t end = reply.find('\r', start);
        records.push_back(reply.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::regex record_form(R"((\d+):(\d+):(\d+) (\d+) (.+))");
    std::vector<std::string> messages;
    long previous_age = -1;
    for (const std::string& record : records) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(record, m, record_form)) << record;
        const long age = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
        // Ages may repeat, since they are in whole seconds, but must not fall from one record to
        // the next.
        EXPECT_GE(age, previous_age) << record;
        previous_age = age;
        messages.push_back(m[5]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Locked", "Lock started", "Current on", "TEC on",
                                                  "Power up"}));
    // The steps add up to 3661 + 2 + 1 = 3664 s, which is 1 h, 1 min and 4 s.
    EXPECT_EQ(records.back(), "1:01:04 1 Power up");
    // The lock completed within the last one-second step, so its age is still below a full second.
    EXPECT_EQ(records.front(), "0:00:00 1 Locked");

    // A window of N seconds holds only the events at most N seconds old.
    driver->advance_time(100.0);
    // CR and LF in a message each turn into a blank, hence the two blanks in the reply. Left in,
    // the CR would look like a record separator and the pair like the end of the reply.
    driver->push_event(3, "Test warning\r\nsplit");
    driver->advance_time(5.0);
    // The warning is 5 s old and inside the window; the lock events are more than 100 s old and
    // fall outside it.
    EXPECT_EQ(client->ask("LOG,BACKLOG,10"), "0:00:05 3 Test warning  split");
    driver->advance_time(60.0);
    EXPECT_EQ(client->ask("LOG,BACKLOG,10"), "");
}

TEST_F(SimDriverTest, FramingToleratesSplitsBatchesAndBareLineFeeds) {
    // One command arrives in three pieces, with the last cut between CR and LF. It must be
    // answered once, after the LF.
    client->send("TEC,O");
    client->send("N\r");
    // This batch finishes TEC,ON and adds three more commands with mixed line ends and empty lines
    // between them: four replies in order, and none for the empty lines.
    client->send("\nTEC,ONOFF\nINFO\r\n\r\n\nVER\r\n");
    EXPECT_EQ(client->read_line(), "OK");
    EXPECT_EQ(client->read_line(), "ON");
    EXPECT_EQ(client->read_line(), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
    EXPECT_EQ(client->read_line(), "UC: 1.4.3, DISP: 1.0.0");
    // "INFO\n" followed by CR LF: the empty line between is not a command.
    client->send("INFO\n\r\n");
    EXPECT_EQ(client->read_line(), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
    // Silence here shows that the empty line drew no reply, not even an error, and the next check
    // that it was not recorded either.
    EXPECT_EQ(client->read_for(0.2), "");
    EXPECT_EQ(driver->received().back(), "INFO");
}

TEST_F(SimDriverTest, OverlongLinesAndJunkDoNotHurt) {
    client->send(std::string(4096, 'A') + "\r\n");
    EXPECT_EQ(client->read_line(), "ERR: Unknown command");  // exactly at the cap: a command
    // The whole overlong line gives a single error, and its remainder is dropped up to the line
    // end, so the command behind it is answered normally.
    client->send(std::string(100000, 'B') + "\r\nTEC,ONOFF\r\n");
    EXPECT_EQ(client->read_line(), "ERR: Command too long");
    EXPECT_EQ(client->read_line(), "OFF");

    std::string junk;
    // Since 37 is odd, i * 37 modulo 256 runs through all byte values. A line feed would cut the
    // junk into several commands, so it is replaced by 0: i = 194 gives 7178 % 256 = 10, which is
    // '\n'. The 4000 bytes stay below the 4096 cap, so the answer is an unknown command and not an
    // overlong one.
    for (int i = 0; i < 4000; ++i)
        junk += static_cast<char>((i * 37) % 256 == '\n' ? 0 : (i * 37) % 256);
    client->send(junk + "\r\n");
    EXPECT_EQ(client->read_line(), "ERR: Unknown command");
    client->send("\xff\xfe,\x80\r\n");
    EXPECT_EQ(client->read_line(), "ERR: Unknown command");
    // The bytes 0xff and 0xfe do not occur in valid UTF-8, so the name is refused although the
    // command itself is known.
    EXPECT_EQ(client->ask("DEVNAME,\xff\xfe"), "ERR: Invalid name");
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
}
