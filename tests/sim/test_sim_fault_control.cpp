// Faults switched from outside: the words of a control line and of kpx-sim's switches, the
// schedule that switches them on and off, and the control lines themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/fault_control.h"
#include "sim_fixture.h"

using sim::Fault;

namespace {

// Splits at blanks; a run of blanks yields no empty words, and an empty text yields an empty list.
// The blank appended to the text flushes the last word, which would otherwise be lost.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

// Polls the schedule's status until it begins with `prefix`; false after 5 s.
bool status_becomes(const sim::FaultSchedule& schedule, const std::string& prefix) {
    // A state that lasts less than the 5 ms between two polls can be missed, so the phases waited
    // for have to be clearly longer than that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // test for the prefix.
        if (schedule.status().rfind(prefix, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(FaultWords, EveryKindHasAKeyThatReadsBack) {
    for (Fault f : sim::all_faults()) {
        EXPECT_EQ(sim::fault_from_key(sim::fault_key(f)), f) << sim::fault_name(f);
    }
    // Has to be raised when a fault kind is added.
    EXPECT_EQ(sim::all_faults().size(), 12u);
    // "none" is the absence of a fault and not a kind that can be requested, and keys are matched
    // by exact case.
    EXPECT_FALSE(sim::fault_from_key("none"));
    EXPECT_FALSE(sim::fault_from_key("Stall"));
}

// A missing duration and a duration of 0 are different requests, so the table marks the missing
// one with -1 and the check looks at whether for_s is set at all.
TEST(FaultWords, Requests) {
    struct Case {
        const char* line;
        Fault fault;
        double after_s;
        double for_s;  // < 0: none
        const char* on;
    };
    // "after" and "for" may come in either order. "on" takes the words that follow it as one
    // prefix, joined by a blank again, as in "LOG,BACKLOG 0".
    const Case cases[] = {
        {"stall", Fault::Stall, 0, -1, ""},
        {"drop after 2.5", Fault::Drop, 2.5, -1, ""},
        {"garbage for 3 after 1", Fault::Garbage, 1, 3, ""},
        {"update-mode on SLAVE,STATUS", Fault::FirmwareUpdate, 0, -1, "SLAVE,STATUS"},
        {"half-line for 0 on LOG,BACKLOG 0", Fault::HalfLine, 0, 0, "LOG,BACKLOG 0"},
        {"huge-length after 0 for 86400", Fault::HugeLength, 0, 86400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto request = sim::parse_fault_words(words(c.line), &error);
        ASSERT_TRUE(request) << error;
        EXPECT_EQ(request->fault, c.fault);
        EXPECT_EQ(request->after_s, c.after_s);
        EXPECT_EQ(request->for_s.has_value(), c.for_s >= 0);
        // Tests for_s again because a failed EXPECT above does not stop the test, and reading an
        // empty optional is undefined.
        if (c.for_s >= 0 && request->for_s) {
            EXPECT_EQ(*request->for_s, c.for_s);
        }
        EXPECT_EQ(request->on, c.on);
    }
}

// Durations run from 0 to 86400 s, so 86401 is just outside, and a trailing unit as in "1s" is
// refused. The reasons are compared as beginnings, which leaves the rest of each message free to
// change.
TEST(FaultWords, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "a fault kind is missing"},
        {"sleep", "unknown fault sleep"},
        {"stall after", "after needs a value"},
        {"stall for -1", "for needs seconds"},
        {"stall for 86401", "for needs seconds"},
        {"stall after 1s", "after needs seconds"},
        {"stall during 3", "unexpected during"},
        {"stall on", "on needs a value"},
    };
    for (const auto& [line, reason] : cases) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(sim::parse_fault_words(words(line), &error));
        EXPECT_EQ(error.rfind(reason, 0), 0u) << error;
    }
}

// The parser returns how many arguments it used: 2 for a switch with its value, 0 for a switch
// that is not its own, and -1 for an error, with the reason in error.
TEST(FaultWords, CommandLineSwitches) {
    std::vector<std::string> args = {"kpx-sim",     "--fault",    "endless-reply", "--fault-after",
                                     "1.5",         "--fault-on", "SLAVE,SCAN",    "--fault-for",
                                     "2",           "--port",     "--fault-for",   "x"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    const int argc = static_cast<int>(argv.size());
    sim::FaultRequest request;
    std::string error;
    int i = 1;
    // Takes the pairs at 1, 3, 5 and 7; all four calls fill the same request.
    for (; i < 9; i += 2) EXPECT_EQ(sim::parse_fault_option(argc, argv.data(), i, &request, &error), 2);
    EXPECT_EQ(request.fault, Fault::EndlessReply);
    EXPECT_EQ(request.after_s, 1.5);
    EXPECT_EQ(request.for_s, 2.0);
    EXPECT_EQ(request.on, "SLAVE,SCAN");
    EXPECT_EQ(sim::parse_fault_option(argc, argv.data(), 9, &request, &error), 0);  // --port
    EXPECT_EQ(sim::parse_fault_option(argc, argv.data(), 10, &request, &error), -1);
    EXPECT_EQ(error, "--fault-for needs seconds from 0 to 86400, not x");
    // With argc one shorter the "x" is out of reach, so the switch is now the last argument and
    // has no value.
    EXPECT_EQ(sim::parse_fault_option(argc - 1, argv.data(), 10, &request, &error), -1);
    EXPECT_EQ(error, "--fault-for needs a value");
}

// The schedule runs on real time, so the test waits for each phase by its status before asking the
// driver. The answers in the active phase must arrive within its 0.3 s.
TEST_F(SimDriverTest, ScheduleSwitchesOnAndOffAtItsTimes) {
    sim::FaultSchedule schedule({driver});
    EXPECT_EQ(schedule.status(), "none");
    EXPECT_EQ(sim::control_reply(schedule, "fault error-reply after 0.2 for 0.3 on TEC"), "OK");
    EXPECT_TRUE(status_becomes(schedule, "error-reply on TEC pending"));
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
    // Stops the test if the phase never comes, since the replies below would then say nothing
    // about the fault.
    ASSERT_TRUE(status_becomes(schedule, "error-reply on TEC active"));
    EXPECT_EQ(client->ask("TEC,ONOFF"), "ERR: Simulated failure");
    EXPECT_EQ(client->ask("ISET"), "120.000 mA");  // other commands are spared
    ASSERT_TRUE(status_becomes(schedule, "none"));
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");

    // A later request replaces the one in force; clear ends it at once.
    sim::control_reply(schedule, "fault stall");
    sim::control_reply(schedule, "fault garbage");
    EXPECT_EQ(schedule.status(), "garbage active");
    EXPECT_EQ(client->ask("TEC,ONOFF"), "#%&!");
    EXPECT_EQ(sim::control_reply(schedule, "clear"), "OK");
    EXPECT_EQ(client->ask("TEC,ONOFF"), "OFF");
}

TEST(FaultControl, RepliesToBadLines) {
    auto driver = std::make_shared<sim::SimDriver>();
    sim::FaultSchedule schedule({driver});
    EXPECT_EQ(sim::control_reply(schedule, ""), "ERR: empty line");
    // The expected text takes the list of kinds from the schedule itself, so it stays right when a
    // kind is added.
    EXPECT_EQ(sim::control_reply(schedule, "fault"),
              "ERR: a fault kind is missing (" + sim::control_reply(schedule, "kinds") + ")");
    EXPECT_EQ(sim::control_reply(schedule, "clear now"), "ERR: clear takes no arguments");
    EXPECT_EQ(sim::control_reply(schedule, "restart"), "ERR: unknown command restart");
    // None of the refused lines may leave a fault behind.
    EXPECT_EQ(schedule.status(), "none");
}
