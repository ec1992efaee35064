// Fault modes and the reset, as a client on the link sees them.
#include <cerrno>
#include <string>

#include "sim_fixture.h"

using sim::Fault;

// Silence alone would not show whether the command was read, so the test also looks at the
// driver's list of received commands.
TEST_F(SimDriverTest, StallReadsButNeverAnswers) {
    driver->set_fault(Fault::Stall);
    client->send("TEC,ON\r\n");
    EXPECT_EQ(client->read_for(0.3), "");
    driver->set_fault(Fault::None);
    // The stalled command was read (and not carried out); the link still works.
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
    EXPECT_EQ(driver->received(), (std::vector<std::string>{"TEC,ON", "TEC,ONOFF"}));
}

TEST_F(SimDriverTest, DropClosesTheConnection) {
    driver->set_fault(Fault::Drop);
    client->send("INFO\r\n");
    EXPECT_TRUE(client->wait_closed());
    driver->set_fault(Fault::None);
    // The dropped connection is gone for good, but the server still listens and takes a new one.
    simtest::TcpClient again(server->port());
    EXPECT_EQ(again.ask("TEC,ONOFF"), "OFF");
}

// Uses read_for to collect the raw bytes, because a half line has no line end for read_line to
// find. The half is rounded up: 41 characters give 21, and the 3 of "OFF" give 2.
TEST_F(SimDriverTest, MalformedRepliesByFault) {
    struct Case {
        Fault fault;
        const char* command;
        std::string expected;  // everything the client receives
    };
    const Case cases[] = {
        {Fault::Garbage, "TEC,ONOFF", "#%&!\r\n"},
        {Fault::InvalidUtf8, "INFO", "\xff\xfe\x80\r\n"},
        {Fault::ErrorReply, "TEC,ONOFF", "ERR: Simulated failure\r\n"},
        {Fault::ErrorReply, "SLAVE,SCAN", "ERR: Simulated failure\r\n"},
        {Fault::HalfLine, "INFO", "KPX KPXD-ILD-R3 1.4.3"},  // 21 of its 41 characters
        {Fault::HalfLine, "TEC,ONOFF", "OF"},
        {Fault::ShortBinary, "TEC,ONOFF", "OFF\r\n"},  // text replies are not touched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::fault_name(c.fault) + std::string(" ") + c.command);
        driver->set_fault(c.fault);
        client->send(std::string(c.command) + "\r\n");
        EXPECT_EQ(client->read_for(0.2), c.expected);
    }
}

TEST_F(SimDriverTest, ShortBinaryAnnouncesMoreThanItSends) {
    driver->set_fault(Fault::ShortBinary);
    client->send("SLAVE,SCAN\r\n");
    const std::string reply = client->read_for(0.3);
    ASSERT_GE(reply.size(), 4u);
    // The length comes first as four bytes, lowest first: 0xa0 0x0f is 0x0fa0 = 4000, that is 1000
    // floats of 4 bytes. The explicit size 4 matters, because without it the string would end at
    // the first zero byte.
    EXPECT_EQ(reply.substr(0, 4), std::string("\xa0\x0f\x00\x00", 4));  // 4000 bytes announced
    EXPECT_EQ(reply.size() - 4, 2000u);

    driver->set_scan_points(0);
    client->send("SLAVE,SCAN\r\n");
    // Even an empty scan is announced as longer than it is: 4 bytes, with none following.
    EXPECT_EQ(client->read_for(0.2), std::string("\x04\x00\x00\x00", 4));
}

// This fault spoils the reply after the command has taken effect, unlike a stall, which reads the
// command and does not carry it out.
TEST_F(SimDriverTest, MangledRepliesStillCarryOutTheCommand) {
    driver->set_fault(Fault::HalfLine);
    client->send("TEC,ON\r\n");
    EXPECT_EQ(client->read_for(0.2), "O");
    driver->set_fault(Fault::None);
    EXPECT_EQ(client->ask("TEC,ONOFF"), "ON");
}

// In this mode INFO shows IAP in place of the firmware version, while VER still reports the usual
// numbers. Even RESET is refused, so the unit leaves the mode when the fault is taken away.
TEST_F(SimDriverTest, FirmwareUpdateModeKnowsOnlyIdentity) {
    driver->set_fault(Fault::FirmwareUpdate);
    EXPECT_EQ(client->ask("INFO"), "KPX KPXD-ILD-R3 IAP Sim Driver KPX00042");
    EXPECT_EQ(client->ask("info"), "KPX KPXD-ILD-R3 IAP Sim Driver KPX00042");
    EXPECT_EQ(client->ask("VER"), "UC: 1.4.3, DISP: 1.0.0");
    EXPECT_EQ(client->ask("version"), "UC: 1.4.3, DISP: 1.0.0");
    for (const char* command : {"SLAVE,STATUS", "TEMP", "TEC,ON", "RESET", "DEVNAME"}) {
        EXPECT_EQ(client->ask(command), "ERR: Unknown command") << command;
    }
    driver->set_fault(Fault::None);
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");  // TEC,ON was not carried out
}

TEST_F(SimDriverTest, FaultsByCommandPrefix) {
    driver->set_fault_for("SLAVE,SCAN", Fault::Stall);
    // Shares the first word with the stalled command but not the whole prefix, so it is answered.
    EXPECT_EQ(client->ask("SLAVE,THRESH"), "0.80");
    client->send("SLAVE,SCAN\r\n");
    EXPECT_EQ(client->read_for(0.3), "");

    // The longest prefix wins, so a global fault can spare some commands.
    driver->set_fault(Fault::ErrorReply);
    // The entry for INFO is more specific than the global fault and switches it off for that
    // command. The stall set earlier for SLAVE,SCAN stays in force beside the global fault.
    driver->set_fault_for("INFO", Fault::None);
    EXPECT_EQ(client->ask("INFO"), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
    EXPECT_EQ(client->ask("VER"), "ERR: Simulated failure");
    client->send("SLAVE,SCAN\r\n");
    EXPECT_EQ(client->read_for(0.3), "");

    driver->clear_faults();
    EXPECT_EQ(client->ask_floats("SLAVE,SCAN").size(), 1000u);
    const auto received = driver->received();
    // THRESH, SCAN, INFO, VER, SCAN and SCAN again: stalled commands and those answered with an
    // error count as received too.
    EXPECT_EQ(received.size(), 6u);
    EXPECT_EQ(received[1], "SLAVE,SCAN");
    driver->clear_received();
    EXPECT_TRUE(driver->received().empty());
}

// A reset loses the switches, the lock and its record, but keeps the set points and the event log.
TEST_F(SimDriverTest, ResetDropsTheLinkAndTheUnitComesBack) {
    power_on();
    ASSERT_EQ(client->ask("SLAVE,LOCK"), "OK");
    driver->advance_time(1.0);
    ASSERT_EQ(client->ask("ISET,130.000000 mA"), "OK");

    client->send("RESET\r\n");
    // The OK goes out before the connection closes, so a client can tell an accepted reset from a
    // broken link.
    EXPECT_EQ(client->read_line(), "OK");
    EXPECT_TRUE(client->wait_closed());

    simtest::TcpClient again(server->port());
    EXPECT_EQ(again.ask("TEC,ONOFF"), "OFF");
    EXPECT_EQ(again.ask("CURRENT"), "OFF");
    EXPECT_EQ(simtest::dict_value(again.ask("SLAVE,STATUS"), "LOCK"), "0000");
    EXPECT_EQ(again.ask("ISET"), "130.000 mA");  // set points survive the reboot
    EXPECT_EQ(again.ask("SLAVE,INITIAL"), "ERR: No lock data");
    // Newest first: the new power-up record takes 18 characters, the CR one, and the next 11 are
    // the start of an older record. That there is one shows that the log outlives the reset.
    EXPECT_EQ(again.ask("LOG,BACKLOG,0").substr(0, 30), "0:00:00 1 Power up\r0:00:00 1 R");
}

TEST_F(SimDriverTest, ResetMidReplySendsHalfAndResets) {
    driver->set_fault(Fault::ResetMidReply);
    client->send("INFO\r\n");
    EXPECT_TRUE(client->wait_closed());
    EXPECT_EQ(client->read_for(0.05), "KPX KPXD-ILD-R3 1.4.3");
    // ECONNRESET tells an abortive close from an orderly one, which the client would see as a
    // plain end of the stream.
    EXPECT_EQ(client->close_errno(), ECONNRESET);
    driver->clear_faults();
    simtest::TcpClient again(server->port());
    EXPECT_EQ(again.ask("TEC,ONOFF"), "OFF");
}

TEST_F(SimDriverTest, SilenceAfterAcceptUntilTheFaultEnds) {
    // A TCP connect can succeed before the server accepts, so a full round trip is needed to be
    // sure that this connection was accepted before the fault starts.
    ASSERT_EQ(client->ask("TEC,ONOFF"), "OFF");  // accepted before the fault
    driver->clear_received();
    driver->set_fault(Fault::SilenceAfterAccept);
    client->send("INFO\r\n");  // the open connection goes away
    EXPECT_TRUE(client->wait_closed());

    // Connects while the fault is on: the connection opens as usual, but what is sent on it gets
    // no answer.
    simtest::TcpClient silent(server->port());
    silent.send("TEC,ON\r\n");
    EXPECT_EQ(silent.read_for(0.3), "");
    driver->clear_faults();
    // What came in during the silence was never read as a command.
    EXPECT_EQ(silent.ask("TEC,ONOFF"), "OFF");
    // INFO was read on the old connection before it closed. The TEC,ON sent into the silence is
    // missing, and the OFF above shows that it had no effect either.
    EXPECT_EQ(driver->received(), (std::vector<std::string>{"INFO", "TEC,ONOFF"}));
}

TEST_F(SimDriverTest, EndlessReplyStreamsUntilTheFaultEnds) {
    driver->set_fault(Fault::EndlessReply);
    client->send("TEC,ONOFF\r\n");
    // Far more than any reply, and not a line end in it.
    const std::string flood = client->read_exact(100000, 5.0);
    EXPECT_EQ(flood.find_first_not_of('x'), std::string::npos);
    driver->clear_faults();
    // Drains what was still under way when the fault ended; otherwise the next reply would begin
    // with leftover x characters.
    client->read_for(0.2);  // the rest of the stream
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
}

TEST_F(SimDriverTest, HugeLengthAnnouncesMoreThanAnyBlock) {
    driver->set_fault(Fault::HugeLength);
    client->send("SLAVE,SCAN\r\n");
    const std::string reply = client->read_for(0.3);
    // Four bytes of length and the full 4000 bytes of data: the announcement is false, the block
    // itself is complete.
    ASSERT_EQ(reply.size(), 4004u);
    // Lowest byte first this is 0x7fffffff = 2147483647, the largest signed 32-bit number.
    EXPECT_EQ(reply.substr(0, 4), std::string("\xff\xff\xff\x7f", 4));
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");  // text replies are not touched
}
