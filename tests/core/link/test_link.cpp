// The device link against a scripted peer, over both TCP and a pseudo-terminal: framing,
// reply forms, malformed replies, time-outs and closing from another thread.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <future>

#include "core/link/juvdevice.h"
#include "scripted_peer.h"

namespace {

// Asks in a thread of its own; the future holds the error's text, or "no error".
std::future<std::string> ask_in_background(JUVDevice& dev, const char* command) {
    // The lambda keeps a reference to the device, so the device must outlive the future. The
    // callers declare the future after the device: it is destroyed first, and the destructor of a
    // future from std::async waits for the thread to end, even when an ASSERT leaves the test
    // early.
    return std::async(std::launch::async, [&dev, command] {
        try {
            dev.ask(QString::fromLatin1(command));
            return std::string("no error");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
}

using Kind = ScriptedPeer::Kind;
using Answer = ScriptedPeer::Answer;

// Six words but four fields: info() splits off the first three and keeps the rest, "Sim Driver
// KPX00042", as one. The serial is the last word of that rest.
const std::string kInfo = "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042\r\n";

// Each TEST_P runs once per link kind. The peer is a member of the fixture and so outlives the
// device that a test body holds as a local.
class Link : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // These are the replies a test gets without setting its own; answer() overrides them per
        // command. A command with neither, such as BOGUS, gets the ERR line.
        peer = std::make_unique<ScriptedPeer>(GetParam(), [](const std::string& line) {
            if (line == "info") return Answer{kInfo};
            if (line == "version") return Answer{"UC: 1.4.3, DISP: 1.0.0\r\n"};
            return Answer{"ERR: Unknown command\r\n"};
        });
    }
    // Opening already costs an "info" exchange, so a test that wants another identity must set
    // that answer before it calls this.
    std::unique_ptr<JUVDevice> open(double timeout = 1.0) {
        return std::make_unique<JUVDevice>(QString::fromStdString(peer->address()), std::nullopt, timeout);
    }
    // The peer's thread reads its answers while the test sets them: the peer keeps them.
    void answer(const std::string& command, const std::string& reply) { peer->answer(command, Answer{reply}); }
    void answer(const std::string& command, Answer a) { peer->answer(command, std::move(a)); }

    std::unique_ptr<ScriptedPeer> peer;
};

TEST_P(Link, OpensAndReadsIdentity) {
    auto dev = open();
    EXPECT_EQ(dev->is_usb(), GetParam() == Kind::Pty);
    EXPECT_TRUE(dev->connected());
    EXPECT_EQ(dev->info(), (QStringList{"KPX", "KPXD-ILD-R3", "1.4.3", "Sim Driver KPX00042"}));
    EXPECT_EQ(dev->info_dict().serial, "KPX00042");
    EXPECT_EQ(dev->versions().value("DISP"), "1.0.0");
    EXPECT_EQ(dev->to_string(), QStringLiteral("JUVDevice(\"%1\")").arg(dev->connection()));
}

TEST_P(Link, FramesCommandsWithCrLfOnce) {
    auto dev = open();
    answer("A", "OK\r\n");
    answer("INFO", "OK\r\n");
    dev->cmd("A");
    dev->cmd("A\r\n");
    dev->send(QStringLiteral("INFO\n"));
    dev->recv();
    // The bytes of the opening exchange come first, hence a search and not a comparison. "A" gains
    // a CR LF and "A\r\n" gains nothing, while the lone LF of "INFO\n" does not count as a line
    // end: it stays and CR LF follows it.
    const std::string sent = peer->received();
    EXPECT_NE(sent.find("A\r\nA\r\nINFO\n\r\n"), std::string::npos) << sent;
}

TEST_P(Link, ErrorAndAcknowledgeReplies) {
    auto dev = open();
    answer("OKAY", "OK\r\n");
    answer("OKMORE", "OK done\r\n");
    answer("NOTOK", "FOO\r\n");
    EXPECT_EQ(dev->cmd("OKAY").text(), "OK");
    EXPECT_EQ(dev->cmd("OKMORE").text(), "OK done");
    // Both calls turn an ERR reply into a DeviceError and strip the "ERR: " prefix from its text.
    for (auto op : {&JUVDevice::ask, &JUVDevice::cmd}) {
        try {
            ((*dev).*op)(QStringLiteral("BOGUS"));
            FAIL();
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.resp, "Unknown command");
            EXPECT_EQ(e.query, QStringLiteral("BOGUS"));
            EXPECT_EQ(e.dev, dev->connection());
        }
    }
    // cmd() also insists that the reply starts with OK, and the error then carries the whole
    // reply. ask() has no such rule and hands back other text as it is.
    try {
        dev->cmd("NOTOK");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "FOO");
        EXPECT_EQ(e.query, QStringLiteral("NOTOK"));
    }
}

TEST_P(Link, DictionariesValuesAndVersions) {
    auto dev = open();
    answer("STATUS", "LOCK:0A\r\nKPX:12.5\r\nPDV:1.25\r\n");
    answer("ISET", "0.123 A\r\n");
    answer("BAD", "12,x\r\n");
    answer("VOLT", "5 V\r\n");
    answer("V1", "1.4.3\r\n");
    answer("V2", "Command not defined\r\n");
    // One reply of three lines gives three entries, and the keys keep the order in which the
    // device sent them.
    const TextDict d = dev->ask_dict("STATUS");
    EXPECT_EQ(d.keys(), (QStringList{"LOCK", "KPX", "PDV"}));
    EXPECT_EQ(d.value("PDV"), "1.25");
    // The value is converted to the unit asked for: 0.123 A becomes 123 mA. A unit of another
    // quantity, such as V for mA, is an AssertionError and not a silent number.
    EXPECT_DOUBLE_EQ(dev->ask_val("ISET", "mA"), 123.0);
    EXPECT_THROW(dev->ask_val("VOLT", "mA"), AssertionError);
    try {
        dev->ask_dict("ISET");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "Not a dictionary");
    }
    // A bare version number without a "UC:" key is taken as the UC version. Text that is neither
    // form, as in the next answer, means incompatible firmware.
    answer("version", Answer{"1.4.3\r\n"});
    EXPECT_EQ(dev->versions().value("UC"), "1.4.3");
    answer("version", Answer{"Command not defined\r\n"});
    try {
        dev->versions();
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "Incompatible firmware");
        EXPECT_EQ(e.query, QStringLiteral("ver"));
    }
}

TEST_P(Link, InfoWithThreeFields) {
    // Set before open(), because the device reads its identity while opening and info() later
    // returns the kept copy. The absent fourth field is filled with an empty string, so at(3)
    // stays valid, and name and serial come out empty.
    answer("info", Answer{"KPX KPXD-ILD-R3 1.4.3\r\n"});
    auto dev = open();
    EXPECT_EQ(dev->info(), (QStringList{"KPX", "KPXD-ILD-R3", "1.4.3", ""}));
    EXPECT_EQ(dev->info_dict().name, "");
    EXPECT_EQ(dev->info_dict().serial, "");
}

TEST_P(Link, BinaryBlocks) {
    auto dev = open(0.3);
    // A block is a four-byte length, lowest byte first, followed by that many bytes. The explicit
    // sizes are needed here: a std::string made from the bare literal would end at the first zero
    // byte.
    answer("EMPTY", std::string("\0\0\0\0", 4));
    answer("FOUR", std::string("\x04\0\0\0\x01\x02\x03\x04", 8));
    // A refusal comes as text where a block is expected. It has to be recognised before its first
    // four bytes are read as a length.
    answer("REFUSE", "ERR: No scan\r\n");
    // The header promises 8 bytes and 2 arrive, so the read waits out the 0.3 s and fails; a
    // partial block is not returned.
    answer("SHORT", std::string("\x08\0\0\0\x01\x02", 6));
    answer("HUGE", std::string("\xff\xff\xff\x7f\x01\x02", 6));
    // Read as a length, "OK\r\n" is 0x0A0D4B4F, or 168643407 bytes, which is over the limit.
    answer("STRAY", "OK\r\nLOCK:0A\r\n");
    EXPECT_TRUE(dev->ask_bin("EMPTY").isEmpty());
    EXPECT_EQ(dev->ask_bin("FOUR"), QByteArray("\x01\x02\x03\x04", 4));
    try {
        dev->ask_bin("REFUSE");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "No scan");
        EXPECT_EQ(e.query, QStringLiteral("REFUSE"));
    }
    try {
        dev->ask_bin("SHORT");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "timed out");
    }
    // A length no device sends (here text read as a header) is refused before any memory is
    // set aside for it; the next exchange works.
    for (const char* command : {"HUGE", "STRAY"}) {
        try {
            dev->ask_bin(command);
            FAIL() << command;
        } catch (const DeviceError& e) {
            EXPECT_TRUE(e.resp.contains("exceeds the limit")) << e.resp.toStdString();
            EXPECT_EQ(e.query, QString::fromLatin1(command));
        }
        // What followed the refused header, here two bytes or "LOCK:0A", must not turn up at the
        // front of this reply.
        EXPECT_EQ(dev->ask("info").text(), QString::fromStdString(kInfo).trimmed());
    }
    EXPECT_EQ(dev->ask("info").text(), QString::fromStdString(kInfo).trimmed());
}

TEST_P(Link, InvalidUtf8IsReturnedAsBytesUnchecked) {
    auto dev = open();
    answer("RAW", "\xff\xfe\x80\r\n");
    for (auto op : {&JUVDevice::ask, &JUVDevice::cmd}) {
        // Bytes that are not valid UTF-8 lose their line end but are not decoded. cmd() skips its
        // OK check for them, so callers must test is_text() before they treat the reply as text.
        const Reply r = ((*dev).*op)(QStringLiteral("RAW"));
        EXPECT_FALSE(r.is_text());
        EXPECT_EQ(r.bytes(), QByteArray("\xff\xfe\x80"));
    }
    EXPECT_THROW(dev->ask_val("RAW"), ValueError);
    EXPECT_THROW(dev->ask_dict("RAW"), DeviceError);
}

TEST_P(Link, SilenceTimesOutAndTheNextExchangeWorks) {
    auto dev = open(0.3);
    answer("SILENT", Answer{});
    try {
        dev->ask("SILENT");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    // The argument true forces a real exchange. Plain info() would answer from the kept identity
    // and prove nothing about the link.
    EXPECT_EQ(dev->info(true).at(0), "KPX");
}

TEST_P(Link, ATimeOutSetOnAnOpenLinkBoundsTheNextWait) {
    // Zero included: it means "do not wait", never "wait for ever".
    auto dev = open(5.0);
    answer("SILENT", Answer{});
    // Zero stands between two ordinary values, so the exchange after a wait of zero is checked as
    // well.
    for (const double timeout : {0.2, 0.0, 0.3}) {
        dev->set_timeout(timeout);
        auto pending = ask_in_background(*dev, "SILENT");
        // Well inside the 5 s the link was opened with.
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready) << timeout;
        EXPECT_EQ(pending.get(), "timed out") << timeout;
    }
    dev->set_timeout(1.0);
    EXPECT_EQ(dev->info(true).at(0), "KPX");
}

TEST_P(Link, StaleInputIsFlushedBeforeTheNextExchange) {
    auto dev = open();
    // The reply comes 500 ms after the command, but ask() gives up after 200 ms. The sleep of
    // another 500 ms makes sure that "OK late" is waiting in the input when X is sent. Without the
    // flush, cmd() would accept it as the answer to X, since it starts with OK.
    answer("SLOW", Answer{std::vector<std::string>{"OK late\r\n"}, 500});
    answer("X", "OK x\r\n");
    dev->set_timeout(0.2);
    EXPECT_THROW(dev->ask("SLOW"), std::exception);
    QThread::msleep(500);
    EXPECT_EQ(dev->cmd("X").text(), "OK x");
}

TEST_P(Link, HalfLineThenSilenceIsReturnedAsItIs) {
    auto dev = open(0.3);
    answer("HALF", "LOCK:0,KP");
    // Silence after some bytes ends the reply without an error; a time-out is thrown when nothing
    // came at all, as for SILENT above.
    EXPECT_EQ(dev->ask("HALF").text(), "LOCK:0,KP");
    EXPECT_EQ(dev->info(true).at(0), "KPX");
}

// Replies that arrive in pieces: every byte that comes in time belongs to the reply, a line
// break inside a packet does not cut it, and a peer that never stops is cut off at the reply
// cap, long before the time-out that bounds the whole reply.
TEST_P(Link, RepliesArrivingInPieces) {
    // Exactly one of reply and error is set in each case. Both are plain pointers, so the text
    // they point to must live as long as the cases.
    struct Case {
        const char* name;
        Answer answer;
        double timeout;
        const char* reply;  // nullptr: the exchange fails
        const char* error = nullptr;
    };
    // Twelve pieces, "K0:0," to "K11:11" with the line end, sent 40 ms apart. Together they take
    // over 400 ms against a time-out of 150 ms, so a link that gave up 150 ms after asking would
    // return just the first few.
    std::vector<std::string> slow;
    std::string slow_text;
    for (int i = 0; i < 12; ++i) {
        slow.push_back("K" + std::to_string(i) + ":" + std::to_string(i) + (i < 11 ? "," : "\r\n"));
        slow_text += slow.back();
    }
    // The expected text has no line end. This must happen before c_str() is taken below, as
    // changing the string later could leave that pointer dangling.
    slow_text.resize(slow_text.size() - 2);
    // In the first case the packet has a line break inside but does not end with one, so the reply
    // is not over. The flood is 8 x 65536 = 524288 bytes, twice the cap of 262144, and has no line
    // end.
    const std::vector<Case> cases = {
        {"line break inside a packet", Answer({"A:1\r\nB:", "2\r\n"}, 5), 1.0, "A:1\r\nB:2"},
        {"segments that together outlast the time-out", Answer(slow, 40), 0.15, slow_text.c_str()},
        {"a flood that never ends", Answer(std::vector<std::string>(8, std::string(65536, 'x')), 0), 30.0,
         nullptr, "Reply longer than 262144 bytes"},
    };
    auto dev = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("PIECES", c.answer);
        dev->set_timeout(c.timeout);
        QElapsedTimer t;
        t.start();
        try {
            // No ASSERT here: the next exchange must still drain what the peer sends.
            const Reply r = dev->ask("PIECES");
            if (c.reply) EXPECT_EQ(r.text(), QString::fromLatin1(c.reply));
            else ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(c.reply, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
        // The flood runs with a time-out of 30 s, so finishing within 10 s shows that the cap
        // ended it.
        EXPECT_LT(t.elapsed(), 10000);
        dev->set_timeout(1.0);
        // After the flood this exchange must first get rid of the bytes that were still on their
        // way.
        EXPECT_EQ(dev->info(true).at(0), "KPX");
    }
}

TEST_P(Link, ClosedDeviceRefusesEverything) {
    auto dev = open();
    dev->close();
    // A second close() has to be harmless.
    dev->close();
    EXPECT_FALSE(dev->connected());
    // Even calls that send nothing, such as has_data() and get_timeout(), must refuse instead of
    // touching a closed link.
    const std::vector<std::function<void()>> ops = {
        [&] { dev->ask("info"); },          [&] { dev->cmd("X"); },
        [&] { dev->ask_bin("X"); },         [&] { dev->send(QStringLiteral("X")); },
        [&] { dev->recv(); },               [&] { dev->send_raw("X"); },
        [&] { dev->recv_raw(1); },          [&] { dev->flush(); },
        [&] { dev->has_data(); },           [&] { dev->set_timeout(2.0); },
        [&] { dev->get_timeout(); }};
    for (const auto& op : ops) {
        try {
            op();
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "Not connected");
        }
    }
    // Closing is not final: the same object can be connected again.
    dev->reconnect();
    EXPECT_TRUE(dev->connected());
}

TEST_P(Link, ReconnectKeepsTheTimeoutUnlessGivenAnother) {
    auto dev = open(3.0);
    dev->reconnect();
    EXPECT_DOUBLE_EQ(dev->get_timeout(), 3.0);
    // set_timeout() returns the value it replaces, so this expects 3.0 while 0.5 takes effect.
    // That 0.5 then has to survive close() and reconnect().
    EXPECT_DOUBLE_EQ(dev->set_timeout(0.5), 3.0);
    dev->close();
    dev->reconnect();
    EXPECT_DOUBLE_EQ(dev->get_timeout(), 0.5);
    dev->reconnect(2.0);
    EXPECT_DOUBLE_EQ(dev->set_timeout(), 2.0);
}

TEST_P(Link, ReconnectKeepsOnlyAnIdentityReply) {
    auto dev = open();
    const QStringList identity = dev->info();
    // Replies to other commands that could be mistaken for an identity. The last two have six and
    // four words, so counting words is not enough to reject them.
    for (const char* stale : {"OK\r\n", "25.03 C\r\n", "LOCK:0A\r\nKPX:12.5\r\n", "A: 1, B: 2, C: 3\r\n",
                              "Temp OK, TEC on\r\n"}) {
        SCOPED_TRACE(stale);
        answer("info", Answer{stale});
        try {
            dev->reconnect();
            FAIL() << "accepted as identity";
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.resp, "Device did not respond to query");
        }
        // A failed reconnect leaves the old identity in place. The peer still gives the stale
        // answer here, so this value comes from memory.
        EXPECT_EQ(dev->info(), identity);
    }
    answer("info", kInfo);
    dev->reconnect();
    EXPECT_EQ(dev->info(), identity);
}

TEST_P(Link, CloseFromAnotherThreadEndsAPendingExchange) {
    auto dev = open(5.0);
    answer("SILENT", Answer{});
    auto pending = ask_in_background(*dev, "SILENT");
    // Gives the other thread time to send its command and start waiting; closing earlier would
    // test a refused call instead of an interrupted one.
    QThread::msleep(100);
    dev->close();
    // Well inside the 5 s link time-out.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // The waiting thread learns that the link was closed, and does not report a time-out.
    EXPECT_EQ(pending.get(), "Not connected");
}

TEST_P(Link, ConstructorChecks) {
    EXPECT_THROW(JUVDevice(""), AssertionError);
    // A silent peer fails the identity exchange in the constructor. The error says that the device
    // did not respond, not the bare "timed out" of ask().
    answer("info", Answer{});
    try {
        JUVDevice dev(QString::fromStdString(peer->address()), std::nullopt, 0.2);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.resp, "Device did not respond to query");
        EXPECT_EQ(e.query, QStringLiteral("info"));
    }
    // The identity must be answered again, or the constructor would fail before it reaches the
    // version check.
    answer("info", kInfo);
    answer("version", Answer{"UC: 1.4.2\r\n"});
    try {
        JUVDevice dev(QString::fromStdString(peer->address()), std::nullopt, 1.0, "1.4.3");
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Unsupported firmware version; Please update to v1.4.3 or newer");
    }
    // Versions compare number by number: 10 is more than 4, so 1.10.0 is newer than 1.4.3.
    // Compared as text it would sort before 1.4.3 and be refused.
    answer("version", Answer{"UC: 1.10.0\r\n"});
    JUVDevice ok(QString::fromStdString(peer->address()), std::nullopt, 1.0, "1.4.3");
    EXPECT_TRUE(ok.connected());
}

// The names replace the index that GoogleTest would otherwise append, so a failure shows which
// link it happened on.
INSTANTIATE_TEST_SUITE_P(BothLinks, Link, ::testing::Values(Kind::Tcp, Kind::Pty),
                         [](const auto& info) { return info.param == Kind::Tcp ? "Tcp" : "Pty"; });

// TCP only: a peer that goes away.
TEST(TcpLink, PeerClosingMidReplyFailsAtOnceAndReconnectRecovers) {
    ScriptedPeer peer(Kind::Tcp, [](const std::string& line) {
        if (line == "info") return Answer{kInfo};
        // The flag makes the peer close the connection after this fragment.
        if (line == "CUT") return Answer{"LOCK:0,K", true};
        return Answer{"OK\r\n"};
    });
    auto dev = std::make_unique<JUVDevice>(QString::fromStdString(peer.address()), std::nullopt, 5.0);
    QElapsedTimer t;
    t.start();
    const Reply partial = dev->ask("CUT");  // what came before the peer left
    EXPECT_EQ(partial.text(), "LOCK:0,K");
    try {
        // The bytes that came before the close were still delivered; the loss shows up as a
        // NetworkError on the exchange after it.
        dev->ask("NEXT");
        FAIL();
    } catch (const NetworkError& e) {
        EXPECT_NE(std::string(e.what()).find("forcibly closed"), std::string::npos);
    }
    EXPECT_LT(t.elapsed(), 4000);  // not the 5 s time-out
    // For a network error reconnectException() restores the link and returns true, which tells the
    // caller to try again; the command below then works. A DeviceError means that the link is fine
    // and the device refused, so it returns false.
    EXPECT_TRUE(reconnectException(NetworkError("An existing connection was forcibly closed"), *dev));
    EXPECT_EQ(dev->cmd("NEXT").text(), "OK");
    EXPECT_FALSE(reconnectException(DeviceError("Unknown command"), *dev));
}

TEST(TcpLink, OverrunLeavesTheDeviceOutOfStepUntilAQuietFlushOrAReconnect) {
    // Longer than the cap, so the overrun is certain and bytes of the old reply are left over. The
    // string is declared before the peer, whose script refers to it.
    const std::string flood((MAX_TEXT_REPLY + 4096), 'x');  // no line end
    ScriptedPeer peer(Kind::Tcp, [&](const std::string& line) {
        if (line == "info") return Answer{kInfo};
        if (line == "FLOOD") return Answer{flood};
        return Answer{"OK\r\n"};
    });
    auto dev = std::make_unique<JUVDevice>(QString::fromStdString(peer.address()));
    // The first pass recovers through the flush before the next command, the second through a new
    // connection.
    for (const bool by_reconnect : {false, true}) {
        SCOPED_TRACE(by_reconnect ? "reconnect" : "next exchange");
        EXPECT_THROW(dev->ask("FLOOD"), ReplyOverrun);
        EXPECT_TRUE(dev->out_of_step());
        if (by_reconnect) {
            dev->reconnect(std::nullopt, false);  // no "info" exchange to clear it on the way
            EXPECT_FALSE(dev->out_of_step());       // a new link holds nothing of the old reply
        }
        // A leftover "xxx" would fail the OK check in cmd(), so this reply shows that the old one
        // is gone.
        EXPECT_EQ(dev->cmd("NEXT").text(), "OK");
        EXPECT_FALSE(dev->out_of_step());
    }
}

TEST(TcpConnect, RefusedConnectionIsANetworkError) {
    // Find a loopback port with nobody listening.
    ScriptedPeer probe(Kind::Tcp);
    const QString address = QString::fromStdString(probe.address());
    // From here on nothing listens on that port, so the connection is refused at once instead of
    // timing out.
    probe.stop();
    try {
        JUVDevice dev(address, std::nullopt, 0.5);
        FAIL();
    } catch (const NetworkError& e) {
        EXPECT_STREQ(e.what(), "Connection refused");
    }
    // A name without a host and port is opened as a serial port, and a failure there has its own
    // error type.
    EXPECT_THROW(JUVDevice("COM99"), USBError);
}

}  // namespace
