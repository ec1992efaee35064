#pragma once
// Faults switched from outside the process: a request read from kpx-sim's command line or
// from a line on its control socket, a schedule that switches it on and off at its times, and
// the control socket (TCP, loopback only) that takes such lines while the simulator runs.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/fault.h"
#include "sim/instrument.h"
#include "sim/io_util.h"

namespace sim {

struct FaultRequest {
    Fault fault = Fault::None;
    double after_s = 0.0;           // delay before the fault begins
    std::optional<double> for_s;    // how long it lasts; none: until cleared
    std::string on;                 // command prefix it applies to; empty: every command
};

// Reads "KIND [after S] [for S] [on COMMAND]" (the words of a control line after "fault").
// COMMAND is the rest of the line. Seconds are decimal numbers from 0 to 86400. Returns the
// request, or nothing with the reason in *error.
std::optional<FaultRequest> parse_fault_words(const std::vector<std::string>& words,
                                              std::string* error);

// Reads kpx-sim's switch at argv[i] (--fault, --fault-after, --fault-for, --fault-on) and its
// value into *request. Returns the count of arguments taken: 0 when argv[i] is no fault switch,
// -1 with the reason in *error.
int parse_fault_option(int argc, char** argv, int i, FaultRequest* request, std::string* error);
// The help lines of these switches and of --control-port.
std::string fault_usage();

// Switches one request at a time on the instruments: on after its delay, off (every fault of
// the instruments cleared) after its duration. A new request or clear() replaces the previous
// one. Thread-safe.
class FaultSchedule {
public:
    using Clock = std::chrono::steady_clock;

    explicit FaultSchedule(std::vector<std::shared_ptr<Instrument>> instruments);
    ~FaultSchedule();
    FaultSchedule(const FaultSchedule&) = delete;
    FaultSchedule& operator=(const FaultSchedule&) = delete;

    // A request without delay is in force when this returns.
    void apply(const FaultRequest& request);
    void clear();
    // "none", or "KIND [on COMMAND] pending|active" with the seconds until its next switch.
    std::string status() const;

private:
    void run();
    void switch_on();   // with mutex_ held
    void switch_off();  // with mutex_ held

    std::vector<std::shared_ptr<Instrument>> instruments_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::optional<FaultRequest> request_;
    bool active_ = false;
    Clock::time_point start_;
    std::optional<Clock::time_point> end_;
    bool stopping_ = false;
    std::thread thread_;
};

// One control line ("fault ...", "clear", "status", "kinds", "help") to its reply line
// (without CR LF): "OK", the status, or "ERR: reason".
std::string control_reply(FaultSchedule& schedule, const std::string& line);

// Serves control lines on a loopback TCP port, one client at a time, a reply line each.
class FaultControlServer {
public:
    FaultControlServer(FaultSchedule& schedule, std::string host = "127.0.0.1", uint16_t port = 0);
    ~FaultControlServer();
    FaultControlServer(const FaultControlServer&) = delete;
    FaultControlServer& operator=(const FaultControlServer&) = delete;

    // Throws std::runtime_error when the address is not loopback or cannot be bound.
    void start();
    void stop();
    uint16_t port() const { return port_; }

private:
    void serve();
    void converse(int fd);

    FaultSchedule& schedule_;
    std::string host_;
    uint16_t port_;
    int listen_fd_ = -1;
    WakePipe wake_;
    std::thread thread_;
};

}  // namespace sim
