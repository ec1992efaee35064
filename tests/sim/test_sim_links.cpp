// The TCP server's and the pseudo-terminal's life cycle, concurrency and robustness, and the
// kpx-sim program itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_serial.h"
#include "sim_fixture.h"

using simtest::PtyClient;
using simtest::TcpClient;

// Handed to posix_spawn below so that kpx-sim inherits this process's environment. POSIX leaves
// the declaration to the program.
extern char** environ;

// Four threads with a connection of their own share one driver. Each compares against its own
// fixed reply, so an answer sent to the wrong client shows up as a mismatch.
TEST_F(SimDriverTest, SeveralClientsAtOnce) {
    struct Job {
        const char* command;
        const char* reply;
    };
    const Job jobs[] = {{"INFO", "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042"},
                        {"VER", "UC: 1.4.3, DISP: 1.0.0"},
                        {"TSET", "25.000 C"},
                        {"SLAVE,EDGEPOS", "0.24 0.15 0.28"}};
    constexpr int kRounds = 100;
    // The counters are atomic because the threads change them at the same time; the checks come
    // after the joins.
    std::atomic<int> wrong{0};
    std::atomic<int> scans{0};
    std::vector<std::thread> threads;
    for (const Job& job : jobs) {
        // The references captured here stay valid because the threads are joined before the test
        // ends.
        threads.emplace_back([&, job] {
            try {
                TcpClient own(server->port());
                for (int i = 0; i < kRounds; ++i) {
                    if (own.ask(job.command) != job.reply) ++wrong;
                    if (i % 10 == 0 && own.ask_floats("SLAVE,SCAN").size() == 1000u) ++scans;
                }
            } catch (const std::exception&) {
                // An exception that leaves a thread function ends the whole process. The 1000 sets
                // it apart from wrong replies, of which there can be 400 at most.
                wrong += 1000;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(scans, 4 * kRounds / 10);
    // 4 * 100 text commands and 4 * 10 scans, 440 in all: none lost and none recorded twice.
    EXPECT_EQ(driver->received().size(), size_t(4 * kRounds + 4 * kRounds / 10));
}

// Has stop() meet clients in different states: idle, waiting after a scan request, with half a
// command sent, and with replies it does not read.
TEST_F(SimDriverTest, StopClosesConnectedClientsWithoutHanging) {
    driver->set_fault_for("SLAVE,SCAN", sim::Fault::Stall);
    TcpClient idle(server->port());
    TcpClient stalled(server->port());
    TcpClient half_sent(server->port());
    TcpClient flooding(server->port());
    ASSERT_EQ(idle.ask("TEC,ONOFF"), "OFF");
    stalled.send("SLAVE,SCAN\r\n");
    half_sent.send("TEC,ON");
    // Scans that nobody reads fill the socket buffers, so the server blocks in a write.
    driver->set_fault_for("SLAVE,SCAN", sim::Fault::None);
    std::string many;
    // The replies come to 2000 * 4004 bytes, about 8 MB, while the client reads none of them.
    for (int i = 0; i < 2000; ++i) many += "SLAVE,SCAN\r\n";
    flooding.send(many);
    // Gives the server time to run into the full buffers, so that stop() has a blocked write to
    // break off.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    server->stop();
    for (TcpClient* c : {&idle, &stalled, &half_sent}) EXPECT_TRUE(c->wait_closed());
    server->stop();  // idempotent
    // The listening socket must be gone as well, so a new connection is refused.
    EXPECT_THROW(TcpClient late(server->port()), std::runtime_error);
}

TEST_F(SimDriverTest, DropClientsKeepsListening) {
    TcpClient other(server->port());
    // The round trips make sure that both connections have been accepted and are in use before
    // they are dropped.
    ASSERT_EQ(other.ask("TEC,ONOFF"), "OFF");
    ASSERT_EQ(client->ask("TEC,ONOFF"), "OFF");
    server->drop_clients();
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(other.wait_closed());
    TcpClient fresh(server->port());
    EXPECT_EQ(fresh.ask("TEC,ONOFF"), "OFF");
}

// Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process. The
// server runs inside this test program, so such a signal would take the tests down with it.
TEST_F(SimDriverTest, ClientVanishingMidReplyLeavesServerHealthy) {
    for (int round = 0; round < 5; ++round) {
        TcpClient rude(server->port());
        std::string many;
        for (int i = 0; i < 300; ++i) many += "SLAVE,SCAN\r\n";
        rude.send(many);
    }  // each closes with replies pending
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
    EXPECT_EQ(client->ask_floats("SLAVE,SCAN").size(), 1000u);
}

// The refusal comes from start() and not from the constructor. Host names are not looked up, so
// "example" is refused like a foreign address.
TEST(SimServerSetup, RefusesNonLoopbackAndTakenPorts) {
    auto driver = std::make_shared<sim::SimDriver>();
    for (const char* host : {"0.0.0.0", "10.1.2.3", "192.168.0.1", "example", ""}) {
        sim::SimServer server(driver, host, 0);
        EXPECT_THROW(server.start(), std::runtime_error) << host;
    }
    // Port 0 lets the system pick a free port, and port() tells which one after start(). The
    // second server is given that same number, so it must find it taken.
    sim::SimServer first(driver, "127.0.0.1", 0);
    first.start();
    sim::SimServer second(driver, "127.0.0.1", first.port());
    EXPECT_THROW(second.start(), std::runtime_error);

    // A unit on another loopback address.
    sim::SimServer other(driver, "127.0.0.2", 0);
    other.start();
    TcpClient client(other.port(), "127.0.0.2");
    EXPECT_EQ(client.ask("TEC,ONOFF"), "OFF");
}

TEST(SimSerialLink, RoundTripOverAPseudoTerminal) {
    auto driver = std::make_shared<sim::SimDriver>();
    sim::SimSerial serial(driver);
    serial.start();
    ASSERT_EQ(serial.path().rfind("/dev/pts/", 0), 0u) << serial.path();
    {
        PtyClient port(serial.path());
        EXPECT_EQ(port.ask("INFO"), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042");
        EXPECT_EQ(port.ask_floats("SLAVE,SCAN").size(), 1000u);
        port.send("TEC,O");
        port.send("N\r\n");
        EXPECT_EQ(port.read_line(), "OK");
        // A serial line has no connection to drop: the reset answers and the port stays.
        EXPECT_EQ(port.ask("RESET"), "OK");
        EXPECT_EQ(port.ask("TEC,ONOFF"), "OFF");
    }
    // The port outlives its clients, as a USB port does.
    PtyClient again(serial.path());
    EXPECT_EQ(again.ask("VER"), "UC: 1.4.3, DISP: 1.0.0");
    // The second call must do nothing, as with the TCP server.
    serial.stop();
    serial.stop();
}

TEST(SimSerialLink, StopsWhileAClientWaitsAndWhileWritesAreBlocked) {
    std::string many;
    // 50 scans of 4004 bytes each make about 200 kB of replies.
    for (int i = 0; i < 50; ++i) many += "SLAVE,SCAN\r\n";  // far more than the terminal buffers hold
    for (const std::string& sent : {std::string(), many}) {
        SCOPED_TRACE(sent.empty() ? "a client waits" : "writes are blocked");
        auto driver = std::make_shared<sim::SimDriver>();
        // Left alive if stop() hangs, so the stuck thread never touches a destroyed object.
        auto* serial = new sim::SimSerial(driver);
        serial->start();
        PtyClient port(serial->path());
        if (!sent.empty()) port.send(sent);
        // Lets the serial thread reach the state under test, waiting for input or blocked in a
        // write, before stop() is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Shared with the detached thread, which may outlive this test: if the wait below fails,
        // the test returns and the promise must still exist for the thread.
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        // Runs stop() on a thread of its own so that a hang becomes a failed wait and does not
        // block the whole test run.
        std::thread([serial, stopped] {
            serial->stop();
            stopped->set_value();
        }).detach();
        // Generous: a stop takes milliseconds; only one that never ends fails here.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "stop() did not return";
        // Reached only after stop() has returned, because the failing ASSERT leaves the test
        // before this.
        delete serial;
    }
}

namespace {

// Runs kpx-sim with the arguments; its stdout comes through a pipe.
struct Program {
    // The value -1 means there is no process left to end, either before the spawn or after
    // wait_exit().
    pid_t pid = -1;
    int out = -1;

    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, and the child gives up
        // its copy of the read end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        args.insert(args.begin(), KPX_SIM_EXE);
        std::vector<char*> argv;
        // The pointers lead into args, which as a by-value parameter lives until the constructor
        // returns. The insertion of the program name has to come first, as it moves the strings.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, KPX_SIM_EXE, &actions, nullptr, argv.data(), environ);
        // The parent's copy of the write end is closed next. While it stayed open, a read would
        // wait after the child had exited instead of reporting the end of the output.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    // Covers tests that stop early: SIGKILL cannot be ignored, and waitpid collects the child so
    // that no zombie remains.
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
    }
    // Waits up to 5 s for each byte and throws when none comes, with the text so far in the
    // message. The end of the output returns what has been read, possibly an empty line.
    std::string read_line() {
        std::string line;
        char c;
        while (true) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no output; have " + line);
            if (::read(out, &c, 1) != 1 || c == '\n') return line;
            line += c;
        }
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Keeps the destructor from signalling this number, which the system may already have
        // given to another process.
        pid = -1;
        // A child ended by a signal has no exit status and is reported as -1, so it cannot be
        // mistaken for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace

TEST(SimProgram, ServesUntilTerminated) {
    Program sim({"--port", "0", "--serial", "--firmware", "1.3.9"});
    std::smatch m;
    // Kept in a named string because the match results point into it and are read afterwards. The
    // TCP line comes first and the serial line second.
    const std::string tcp_line = sim.read_line();
    ASSERT_TRUE(std::regex_match(tcp_line, m,
                                 std::regex(R"(KPX simulator listening on 127\.0\.0\.1:(\d+))")))
        << tcp_line;
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));
    const std::string serial_line = sim.read_line();
    ASSERT_TRUE(
        std::regex_match(serial_line, m, std::regex(R"(KPX simulator serial port (/dev/pts/\d+))")))
        << serial_line;
    const std::string pts = m[1];

    TcpClient client(port);
    EXPECT_EQ(client.ask("INFO"), "KPX KPXD-ILD-R3 1.3.9 Sim Driver KPX00042");
    PtyClient serial(pts);
    EXPECT_EQ(serial.ask("TEC,ON"), "OK");
    EXPECT_EQ(client.ask("TEC,ONOFF"), "ON");  // one driver behind both links

    ::kill(sim.pid, SIGTERM);
    // Status 0 means that the program handled SIGTERM and exited by itself; a process killed by
    // the signal would give -1 here.
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_TRUE(client.wait_closed());
}

// Refused command lines exit with status 2 before any serving starts. A line accepted by mistake
// would leave the program running and wait_exit() waiting.
TEST(SimProgram, CommandLineChecks) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--host", "192.168.1.10"}, 2},
        {{"--host", "0.0.0.0"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port"}, 2},
        {{"--frobnicate"}, 2},
        {{"--fault", "sleep"}, 2},
        {{"--fault", "stall", "--fault-for", "-1"}, 2},
        {{"--fault-on", "INFO"}, 2},  // timing without a fault
        {{"--control-port", "x"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Program sim(c.args);
        EXPECT_EQ(sim.wait_exit(), c.status);
    }
    Program help({"--help"});
    EXPECT_EQ(help.read_line().rfind("Usage: kpx-sim", 0), 0u);
}

// The fault from the command line is in force from the start, and the control socket then replaces
// and clears it while the same program keeps running.
TEST(SimProgram, FaultsFromTheCommandLineAndTheControlSocket) {
    Program sim({"--port", "0", "--fault", "error-reply", "--fault-on", "TEC", "--control-port",
                 "0"});
    std::smatch m;
    const std::string tcp_line = sim.read_line();
    ASSERT_TRUE(std::regex_match(tcp_line, m, std::regex(R"(KPX simulator listening on .*:(\d+))")))
        << tcp_line;
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));
    TcpClient client(port);
    const std::string control_line = sim.read_line();
    ASSERT_TRUE(std::regex_match(control_line, m,
                                 std::regex(R"(Fault control listening on 127\.0\.0\.1:(\d+))")))
        << control_line;
    TcpClient control(static_cast<uint16_t>(std::stoi(m[1])));

    EXPECT_EQ(client.ask("TEC,ONOFF"), "ERR: Simulated failure");
    EXPECT_EQ(client.ask("ISET"), "120.000 mA");
    EXPECT_EQ(control.ask("status"), "error-reply on TEC active");

    // Replaces the fault limited to TEC with one that hits every command, so ISET, spared until
    // now, closes the connection.
    EXPECT_EQ(control.ask("fault drop"), "OK");
    client.send("ISET\r\n");
    EXPECT_TRUE(client.wait_closed());
    // Both arguments ask over the same control connection. Each ask finishes its own round trip,
    // so the order in which they are evaluated does not matter.
    EXPECT_EQ(control.ask("fault nonsense"), "ERR: unknown fault nonsense (" + control.ask("kinds") +
                                                 ")");
    EXPECT_EQ(control.ask("clear"), "OK");
    TcpClient again(port);
    EXPECT_EQ(again.ask("TEC,ONOFF"), "OFF");

    ::kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}
