// The VISA layer: resource expressions, the alias file, USB instruments listed from a sysfs
// tree, and socket sessions against the simulated analyser and a scripted peer.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <future>
#include <thread>

#include "core/visa/resource_expression.h"
#include "core/visa/resource_manager.h"
#include "core/visa/usbtmc_instrument.h"
#include "core/visa/visa_error.h"
#include "scripted_peer.h"
#include "sim/analyser_instrument.h"
#include "sim/sim_server.h"

using visa::VisaError;

namespace {

// Runs f and returns the code of the VisaError it raised, or an empty string when it raised none.
// A comparison with a code therefore also fails if the call went through; exceptions of other
// types are passed on.
QString code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const VisaError& e) {
        return e.code;
    }
    return QString();
}

// Returns void because ASSERT_TRUE leaves the function with a plain return; a failure ends this
// helper, not the test that called it. Opening for writing alone truncates, so a second call on
// the same path replaces the content, and the file is flushed and closed on return.
void write_file(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

}  // namespace

TEST(ResourceExpression, MatchesAsVisaDefines) {
    struct Case {
        const char* expression;
        const char* resource;
        bool match;
    };
    // "?" stands for one character and "*" repeats what precedes it, so "?*" covers any run, the
    // empty one included. In "GPIB[0-9]*::?*INSTR" the digits group takes the "12" of GPIB12, but
    // against GPIBA it takes nothing and "::" then meets the "A".
    const Case cases[] = {
        {"USB?::0x17E7::?*::INSTR", "USB0::0x17E7::0x0101::SIM::INSTR", true},
        {"USB?::0x17E7::?*::INSTR", "usb0::0x17e7::0x0101::sim::instr", true},  // case-insensitive
        {"USB?::0x17E7::?*::INSTR", "USB12::0x17E7::0x0101::SIM::INSTR", false},  // ? is one char
        {"USB?::0x17E7::?*::INSTR", "USB0::0x17E8::0x0101::SIM::INSTR", false},
        {"USB?::0x17E7::?*::INSTR", "USB0::0x17E7::0x0101::SIM::INSTR::x", false},  // whole name
        {"USB?::0x17E7::?*::INSTR", "TCPIP0::127.0.0.1::5025::SOCKET", false},
        {"?*", "", true},
        {"?*", "anything::at::all", true},
        {"?*INSTR", "GPIB0::5::INSTR", true},
        {"GPIB?*INSTR", "GPIB0::5::INSTR", true},
        {"GPIB[0-9]*::?*INSTR", "GPIB12::5::INSTR", true},
        {"GPIB[0-9]*::?*INSTR", "GPIBA::5::INSTR", false},
        {"GPIB[^0]::?*", "GPIB1::5::INSTR", true},
        {"GPIB[^0]::?*", "GPIB0::5::INSTR", false},
        {"COM+", "COMMM", true},
        {"COM+", "CO", false},
        {"CO*M", "CM", true},  // * repeats the O, zero times here
        {"(GPIB|VXI)?*INSTR", "VXI0::1::INSTR", true},
        {"(GPIB|VXI)?*INSTR", "USB0::1::INSTR", false},
        {"A\\?B", "A?B", true},
        {"A\\?B", "AXB", false},
        {"TCPIP0::127.0.0.1::?*", "TCPIP0::127.0.0.1::5025::SOCKET", true},
        {"TCPIP0::127.0.0.1::?*", "TCPIP0::127a0.0.1::5025::SOCKET", false},  // "." is literal
    };
    for (const Case& c : cases) {
        EXPECT_EQ(visa::matches(c.expression, c.resource), c.match) << c.expression << "  " << c.resource;
    }
}

TEST(ResourceExpression, MalformedExpressionsRaise) {
    // "*USB" and "+" have nothing to repeat, three have an unpaired bracket, "USB\" ends in an
    // escape without its character, and "[]" is an empty set. Each must raise; a plain "no match"
    // would hide the typing error from the user.
    for (const char* bad : {"*USB", "+", "USB[0-9", "(USB", "USB)", "USB\\", "[]"}) {
        EXPECT_EQ(code_of([&] { visa::matches(bad, "USB0"); }), "VI_ERROR_INV_EXPR") << bad;
    }
}

TEST(ResourceManager, AliasFileListsAndWarns) {
    QTemporaryDir dir;
    const QString file = dir.filePath("aliases.txt");
    // Comments after "#" or ";" and blank lines pass silently. The line without "=" and the one
    // with an empty name are the two that warn, and neither stops the valid entries from loading.
    write_file(file,
               "# analysers\n"
               "USB0::0x17E7::0x0101::SIM::INSTR = TCPIP0::127.0.0.1::5025::SOCKET\n"
               "\n"
               "; another\n"
               "bench_scope=TCPIP0::127.0.0.2::5555::SOCKET\n"
               "no equals sign here\n"
               " = TCPIP0::127.0.0.3::1::SOCKET\n");
    // The class folder does not exist, so what is listed comes from the alias file alone.
    const visa::ResourceManager rm(file, dir.filePath("no-sysfs"));
    EXPECT_EQ(rm.list_resources("USB?::0x17E7::?*::INSTR"), QStringList{"USB0::0x17E7::0x0101::SIM::INSTR"});
    // An alias is listed under its own name, not its target, and the blanks around "=" belong to
    // neither.
    EXPECT_EQ(rm.list_resources("?*"), (QStringList{"USB0::0x17E7::0x0101::SIM::INSTR", "bench_scope"}));
    EXPECT_EQ(rm.warnings().size(), 2);

    // A missing alias file is reported as a warning and does not throw, so the manager remains
    // usable with an empty list.
    const visa::ResourceManager missing(dir.filePath("none.txt"), dir.filePath("no-sysfs"));
    EXPECT_TRUE(missing.list_resources("?*").isEmpty());
    EXPECT_EQ(missing.warnings().size(), 1);
    EXPECT_EQ(code_of([&] { missing.open_resource("USB0::0x17E7::0x0101::SIM::INSTR"); }),
              "VI_ERROR_RSRC_NFOUND");
}

TEST(ResourceManager, UsbInstrumentsComeFromTheUsbtmcClass) {
    QTemporaryDir dir;
    // <class>/usbtmcN/device is the interface folder; its parent is the USB device.
    const QString dev0 = dir.filePath("bus/1-1");
    // Like sysfs itself, the files end in a newline, which must not get into the name. The hex
    // digits come out in upper case behind "0x", while the serial keeps its case.
    write_file(dev0 + "/idVendor", "17e7\n");
    write_file(dev0 + "/idProduct", "0101\n");
    write_file(dev0 + "/serial", "Ee123\n");
    write_file(dev0 + "/1-1:1.0/bInterfaceNumber", "00\n");
    const QString dev1 = dir.filePath("bus/1-2");
    write_file(dev1 + "/idVendor", "0957\n");
    write_file(dev1 + "/idProduct", "1755\n");
    // This device has no serial file, so its name gets NONE, and its interface 2 is added as
    // "::2". Interface 0 of the first device adds no such field.
    write_file(dev1 + "/1-2:1.2/bInterfaceNumber", "02\n");
    QDir().mkpath(dir.filePath("class/usbtmc0"));
    QDir().mkpath(dir.filePath("class/usbtmc1"));
    // The parent must be taken from the link's target: the folder that holds the link is
    // class/usbtmc0, and that has no idVendor.
    ASSERT_TRUE(QFile::link(dev0 + "/1-1:1.0", dir.filePath("class/usbtmc0/device")));
    ASSERT_TRUE(QFile::link(dev1 + "/1-2:1.2", dir.filePath("class/usbtmc1/device")));

    const visa::ResourceManager rm(QString(), dir.filePath("class"), dir.filePath("dev"));
    // The order is that of usbtmc0 and usbtmc1; sorted by name, 0x0957 would come first.
    EXPECT_EQ(rm.list_resources("?*"),
              (QStringList{"USB0::0x17E7::0x0101::Ee123::INSTR", "USB0::0x0957::0x1755::NONE::2::INSTR"}));
    EXPECT_EQ(rm.list_resources("USB?::0x17E7::?*::INSTR"), QStringList{"USB0::0x17E7::0x0101::Ee123::INSTR"});
    // The device file does not exist here: opening names the resource and fails as VISA does.
    EXPECT_EQ(code_of([&] { rm.open_resource("USB0::0x17E7::0x0101::Ee123::INSTR"); }), "VI_ERROR_RSRC_NFOUND");
}

// The usbtmc driver hands over one message in reads of up to 64 KiB, the last one short. A
// regular file stands in for the device file: each read returns a full chunk until its end.
TEST(UsbtmcInstrument, RepliesOverSeveralReadsAndAReplyThatNeverEnds) {
    struct Case {
        const char* name;
        QByteArray device_output;
        const char* error;  // nullptr: read() returns the output without its termination
    };
    const int cap = visa::max_reply_bytes();
    // The third row is cap - 1 characters and a newline, so the termination counts towards the cap
    // and a total equal to it is still accepted. The last row goes a full 65536-byte read and one
    // byte past the cap and has no newline, so it must end in the error.
    const std::vector<Case> cases = {
        {"one short read", "WAV:MAX \"1 2 3\"\n", nullptr},
        {"several reads, the last short", QByteArray(3 * 65536 + 100, 'x') + "\n", nullptr},
        {"exactly the cap, then the end", QByteArray(cap - 1, 'x') + "\n", nullptr},
        {"a message that never ends", QByteArray(cap + 65536 + 1, 'x'), "Reply longer than"},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString device_file = dir.filePath("usbtmc0");
        write_file(device_file, c.device_output);
        visa::UsbtmcInstrument dev("USB0::0x17E7::0x0101::Ee123::INSTR", device_file);
        try {
            const QString reply = dev.read();
            EXPECT_EQ(c.error, nullptr);
            // One character less than the device sent, for the newline that read() removes.
            EXPECT_EQ(reply.size(), c.device_output.size() - 1);
        } catch (const VisaError& e) {
            // Stops here when an error was not expected: the search below would otherwise be
            // handed a null pointer.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(e.code, "VI_ERROR_IO");
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Runs a simulated analyser behind a real loopback socket for each test and gives it a USB name
// through an alias file. The file is written last because it needs the server's port. Members are
// destroyed in reverse order, so the server goes before the test's own reference to the analyser.
class SocketSession : public ::testing::Test {
protected:
    void SetUp() override {
        analyser = std::make_shared<sim::SimAnalyser>(nullptr);
        server = std::make_unique<sim::SimServer>(analyser);
        server->start();
        write_file(dir.filePath("aliases.txt"),
                   QStringLiteral("USB0::0x17E7::0x0101::SIM::INSTR = TCPIP0::127.0.0.1::%1::SOCKET\n")
                       .arg(server->port())
                       .toUtf8());
    }
    QTemporaryDir dir;
    std::shared_ptr<sim::SimAnalyser> analyser;
    std::unique_ptr<sim::SimServer> server;
};

TEST_F(SocketSession, AliasOpensTheSocketAndQueriesWholeReplies) {
    const visa::ResourceManager rm(dir.filePath("aliases.txt"), dir.filePath("no-sysfs"));
    const auto found = rm.list_resources("USB?::0x17E7::?*::INSTR");
    ASSERT_EQ(found.size(), 1);
    const auto dev = rm.open_resource(found.first());
    // The session keeps the name it was opened by, not the socket address behind it.
    EXPECT_EQ(dev->resource_name(), "USB0::0x17E7::0x0101::SIM::INSTR");
    EXPECT_EQ(dev->query("IDN?"), sim::SimAnalyser::kIdentity);
    EXPECT_EQ(dev->query("ACQ:START"), "OK");
    const QString scan = dev->query("WAV:MAX?");  // thousands of bytes, several TCP segments
    EXPECT_TRUE(scan.startsWith("WAV:MAX \""));
    EXPECT_TRUE(scan.endsWith('"'));
    // One blank follows WAV:MAX, which leaves 999 inside the quotes, as between 1000 values. A
    // reply cut at a segment border would have fewer.
    EXPECT_EQ(scan.count(' '), 1000);
    // A direct socket name works as well.
    const auto direct = rm.open_resource(QStringLiteral("TCPIP::127.0.0.1::%1::SOCKET").arg(server->port()));
    EXPECT_EQ(direct->query("IDN?"), sim::SimAnalyser::kIdentity);
    dev->close();
    // A closed session refuses the query with its own code; it neither reconnects nor waits for a
    // time-out.
    EXPECT_EQ(code_of([&] { dev->query("IDN?"); }), "VI_ERROR_INV_OBJECT");
}

TEST(SocketInstrument, TimeoutsSplitRepliesAndCloseFromAnotherThread) {
    ScriptedPeer peer(ScriptedPeer::Kind::Tcp, [](const std::string& line) -> ScriptedPeer::Answer {
        // The first piece has no line end and the second completes it and brings a whole further
        // line. A read must therefore wait for the terminator and not treat one packet as one
        // reply.
        if (line == "SPLIT?") return ScriptedPeer::Answer({"first ha", "lf\r\nsecond\n"}, 50);
        if (line == "CRLF?") return ScriptedPeer::Answer("with cr\r\n");
        return ScriptedPeer::Answer("");  // silence
    });
    // The address has the form host:port; the part after the colon is the port.
    const QString port = QString::fromStdString(peer.address()).section(':', 1);
    const visa::ResourceManager rm(QString(), "/nonexistent");
    const auto dev = rm.open_resource(QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(port), 500);
    EXPECT_EQ(dev->query("SPLIT?"), "first half");
    EXPECT_EQ(dev->read(), "second");  // the rest of that packet is kept for the next read
    EXPECT_EQ(dev->query("CRLF?"), "with cr");

    QElapsedTimer t;
    t.start();
    EXPECT_EQ(code_of([&] { dev->query("SILENT?"); }), "VI_ERROR_TMO");
    // Somewhat below the 500 ms time-out to allow for timer slack, but enough to show that the
    // query really waited.
    EXPECT_GE(t.elapsed(), 400);

    // Far above the 5 s allowed below, so a query that ends in time was ended by close() and not
    // by its own time-out.
    dev->set_timeout_ms(20000);
    auto pending = std::async(std::launch::async, [&] { return code_of([&] { dev->query("SILENT?"); }); });
    // Gives the other thread time to send its query and block in the read before the session is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.restart();
    dev->close();
    // If this fails, leaving the test still waits for the thread, because the future of std::async
    // joins it in its destructor.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Any VISA error will do here; the test does not fix which code an interrupted read reports.
    EXPECT_FALSE(pending.get().isEmpty());
    EXPECT_LT(t.elapsed(), 5000);
}

TEST(SocketInstrument, NothingListeningIsNotFound) {
    const visa::ResourceManager rm(QString(), "/nonexistent");
    // Port 1 on loopback: nothing listens there in the test environment.
    EXPECT_EQ(code_of([&] { rm.open_resource("TCPIP0::127.0.0.1::1::SOCKET"); }), "VI_ERROR_RSRC_NFOUND");
    // 99999 is above 65535, the largest TCP port. It and the unsupported GPIB name report the same
    // code as a refused connection, so a caller has one case to handle.
    EXPECT_EQ(code_of([&] { rm.open_resource("TCPIP0::127.0.0.1::99999::SOCKET"); }), "VI_ERROR_RSRC_NFOUND");
    EXPECT_EQ(code_of([&] { rm.open_resource("GPIB0::5::INSTR"); }), "VI_ERROR_RSRC_NFOUND");
}

// A reply that comes after its time-out belongs to no later command: the session starts clean
// on a new connection, and every later query gets its own answer.
TEST(SocketInstrument, ReplyAfterItsTimeoutIsNeverTakenForTheNextOne) {
    ScriptedPeer peer(ScriptedPeer::Kind::Tcp, [](const std::string& line) -> ScriptedPeer::Answer {
        if (line == "ACQ:START") return ScriptedPeer::Answer({"OK\r\n"}, 700);  // busy: late
        if (line == "WAV:MAX?") return ScriptedPeer::Answer("WAV:MAX \"1 2 3\"\r\n");
        return ScriptedPeer::Answer("OTHER\r\n");
    });
    const QString port = QString::fromStdString(peer.address()).section(':', 1);
    const visa::ResourceManager rm(QString(), "/nonexistent");
    const auto dev =
        rm.open_resource(QStringLiteral("TCPIP0::127.0.0.1::%1::SOCKET").arg(port), 300);
    EXPECT_EQ(code_of([&] { dev->query("ACQ:START"); }), "VI_ERROR_TMO");
    // The "OK" is due some 400 ms after the first query gave up at 300 ms. A session that read on
    // from the old connection would return it as the answer to the next query.
    dev->set_timeout_ms(3000);  // long enough for the late "OK" to arrive meanwhile
    EXPECT_EQ(dev->query("WAV:MAX?"), "WAV:MAX \"1 2 3\"");
    // Further queries are checked because a stream that is one reply behind stays so: this one
    // would then return the WAV:MAX line.
    EXPECT_EQ(dev->query("IDN?"), "OTHER");
    EXPECT_EQ(dev->query("WAV:MAX?"), "WAV:MAX \"1 2 3\"");
}
