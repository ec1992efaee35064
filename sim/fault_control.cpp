/*
 * Turns fault requests, read from command-line switches or from control lines, into faults set on
 * simulated instruments at given times. Control lines reach the FaultControlServer thread, which
 * passes them through control_reply and parse_fault_words to FaultSchedule. The schedule holds one
 * request at a time, and its own thread sleeps on a condition variable until the next start or end
 * time. Callers and that thread share the request, the times and active_ under one mutex, and a
 * change made by a caller must be followed by a notify. The server keeps a reference to the
 * schedule, so the schedule has to outlive it.
 */
#include "sim/fault_control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/text_util.h"

namespace sim {

namespace {

// The same limit stands as plain text in the message of read_seconds, so the two have to change
// together.
constexpr double kMaxSeconds = 86400.0;

std::string known_kinds() {
    std::string kinds;
    for (Fault f : all_faults()) {
        if (!kinds.empty()) kinds += ", ";
        kinds += fault_key(f);
    }
    return kinds;
}

// The fault named `key` into the request; false with the reason in *error.
bool read_kind(const std::string& key, FaultRequest* request, std::string* error) {
    const auto fault = fault_from_key(key);
    if (!fault) {
        *error = "unknown fault " + key + " (" + known_kinds() + ")";
        return false;
    }
    request->fault = *fault;
    return true;
}

// The value of `name` as seconds, or nothing with the reason in *error.
std::optional<double> read_seconds(const std::string& name, const std::string& text,
                                   std::string* error) {
    const auto seconds = parse_number(text);
    if (!seconds || *seconds < 0.0 || *seconds > kMaxSeconds) {
        *error = name + " needs seconds from 0 to 86400, not " + text;
        return std::nullopt;
    }
    return seconds;
}

// Runs of spaces and tabs count as one separator and yield no empty words, so a blank line gives
// an empty list. A COMMAND joined again from these words has single spaces.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace

std::optional<FaultRequest> parse_fault_words(const std::vector<std::string>& words,
                                              std::string* error) {
    if (words.empty()) {
        *error = "a fault kind is missing (" + known_kinds() + ")";
        return std::nullopt;
    }
    FaultRequest request;
    if (!read_kind(words[0], &request, error)) return std::nullopt;
    // Keywords sit at odd positions with their values behind them, hence the step of two. For
    // "stall after 2 for 5 on FLASH", i is 1, 3 and 5. The order of "after" and "for" is free, and
    // a repeated one overwrites the earlier value.
    for (size_t i = 1; i < words.size(); i += 2) {
        const std::string& key = words[i];
        if (key != "after" && key != "for" && key != "on") {
            *error = "unexpected " + key + " (after S, for S or on COMMAND)";
            return std::nullopt;
        }
        if (i + 1 >= words.size()) {
            *error = key + " needs a value";
            return std::nullopt;
        }
        // "on" must come last: it takes all remaining words, so a later "after" or "for" becomes
        // part of the prefix.
        if (key == "on") {
            // The command prefix is the rest of the line.
            std::string on = words[i + 1];
            for (size_t k = i + 2; k < words.size(); ++k) on += " " + words[k];
            request.on = on;
            break;
        }
        // Both keywords share one assignment below: emplace() creates the value of for_s and
        // returns a reference to it, so the conditional picks the double to write to. "for 0"
        // therefore differs from no "for", which leaves for_s empty.
        const auto seconds = read_seconds(key, words[i + 1], error);
        if (!seconds) return std::nullopt;
        (key == "after" ? request.after_s : request.for_s.emplace()) = *seconds;
    }
    return request;
}

// Each call handles one switch and fills only its own field, so the switches may come in any
// order. Giving --fault-after alone leaves the kind at Fault::None.
int parse_fault_option(int argc, char** argv, int i, FaultRequest* request, std::string* error) {
    const std::string arg = argv[i];
    if (arg != "--fault" && arg != "--fault-after" && arg != "--fault-for" && arg != "--fault-on")
        return 0;
    if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return -1;
    }
    const std::string value = argv[i + 1];
    if (arg == "--fault") return read_kind(value, request, error) ? 2 : -1;
    if (arg == "--fault-on") {
        if (value.empty()) {
            *error = "--fault-on needs a command";
            return -1;
        }
        request->on = value;
        return 2;
    }
    const auto seconds = read_seconds(arg, value, error);
    if (!seconds) return -1;
    (arg == "--fault-after" ? request->after_s : request->for_s.emplace()) = *seconds;
    return 2;
}

std::string fault_usage() {
    // The kinds, wrapped under the switch's description.
    std::string kinds = "  --fault KIND        misbehave:";
    size_t line_start = 0;
    const std::vector<Fault> faults = all_faults();
    for (size_t i = 0; i < faults.size(); ++i) {
        const std::string word =
            std::string(" ") + fault_key(faults[i]) + (i + 1 < faults.size() ? "," : "");
        // Breaks before a word that would push the line past 78 columns. line_start is the index
        // just after the last line break: the 21 spaces added below are already part of the new
        // line, and the word's own leading space puts its text in column 22, under "misbehave:".
        if (kinds.size() - line_start + word.size() > 78) {
            kinds += "\n                     ";
            line_start = kinds.size() - 21;
        }
        kinds += word;
    }
    return "Faults (every driver unit):\n" + kinds +
           "\n"
           "  --fault-after S     begin the fault S seconds after the start (default 0)\n"
           "  --fault-for S       end it after S seconds (default: never)\n"
           "  --fault-on COMMAND  only for commands that begin with COMMAND (default: all)\n"
           "  --control-port N    take control lines on --host, TCP port N, while running\n"
           "                      (0 picks a free port): \"clear\", \"status\", \"kinds\",\n"
           "                      \"fault KIND [after S] [for S] [on COMMAND]\"; each is\n"
           "                      answered with one line (\"OK\", the status, or\n"
           "                      \"ERR: reason\")\n";
}

// ---- FaultSchedule ----

FaultSchedule::FaultSchedule(std::vector<std::shared_ptr<Instrument>> instruments)
    : instruments_(std::move(instruments)) {
    // Started in the body, when all members are built, because run() uses the mutex and the state
    // at once.
    thread_ = std::thread([this] { run(); });
}

FaultSchedule::~FaultSchedule() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that run() can't test stopping_ as false and then miss the notify
        // before it sleeps, which would leave join() waiting.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FaultSchedule::apply(const FaultRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes the old fault before request_ is replaced; otherwise a fault on an earlier prefix
    // would stay on the instruments beside the new one.
    if (active_) switch_off();
    request_ = request;
    const auto now = Clock::now();
    start_ = now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(request.after_s));
    end_.reset();
    if (request.for_s) {
        // The duration counts from the start of the fault, not from the call: "after 2 for 5" ends
        // 7 seconds from now.
        end_ = start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(*request.for_s));
    }
    // Switching on here, rather than leaving it to the thread, puts the fault in force before the
    // caller gets its "OK". The thread then finds active_ set and waits only for the end.
    if (request.after_s <= 0.0) switch_on();
    changed_.notify_all();
}

void FaultSchedule::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_) switch_off();
    request_.reset();
    changed_.notify_all();
}

std::string FaultSchedule::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!request_) return "none";
    std::string text = fault_key(request_->fault);
    if (!request_->on.empty()) text += " on " + request_->on;
    const auto seconds_until = [](Clock::time_point t) {
        return std::chrono::duration<double>(t - Clock::now()).count();
    };
    // Gives, for example, "stall on FLASH pending 1.250". An active request without an end shows
    // no number.
    if (!active_) return text + format(" pending %.3f", seconds_until(start_));
    text += " active";
    if (end_) text += format(" %.3f", seconds_until(*end_));
    return text;
}

void FaultSchedule::switch_on() {
    for (const auto& instrument : instruments_) {
        if (request_->on.empty()) {
            instrument->set_fault(request_->fault);
        } else {
            instrument->set_fault_for(request_->on, request_->fault);
        }
    }
    active_ = true;
}

// Clears every fault of the instruments, not just the one this request set.
void FaultSchedule::switch_off() {
    for (const auto& instrument : instruments_) instrument->clear_faults();
    active_ = false;
}

void FaultSchedule::run() {
    // The lock is held except while waiting. After each wake the loop starts over and tests the
    // state afresh, so a replaced request, an early wake and a passed deadline need no separate
    // handling.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!request_) {
            changed_.wait(lock);
            continue;
        }
        if (!active_) {
            if (Clock::now() < start_) {
                changed_.wait_until(lock, start_);
                continue;
            }
            switch_on();
        }
        if (!end_) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *end_) {
            changed_.wait_until(lock, *end_);
            continue;
        }
        switch_off();
        // Dropping the finished request makes status() answer "none" and sends the loop back to
        // the untimed wait.
        request_.reset();
    }
}

std::string control_reply(FaultSchedule& schedule, const std::string& line) {
    std::vector<std::string> words = words_of(line);
    if (words.empty()) return "ERR: empty line";
    const std::string verb = words[0];
    words.erase(words.begin());
    if (verb == "fault") {
        std::string error;
        const auto request = parse_fault_words(words, &error);
        if (!request) return "ERR: " + error;
        schedule.apply(*request);
        return "OK";
    }
    // Tested before the verb itself, so an unknown verb with arguments gets this message too.
    if (!words.empty()) return "ERR: " + verb + " takes no arguments";
    if (verb == "clear") {
        schedule.clear();
        return "OK";
    }
    if (verb == "status") return schedule.status();
    if (verb == "kinds") return known_kinds();
    if (verb == "help") return "fault KIND [after S] [for S] [on COMMAND] | clear | status | kinds";
    return "ERR: unknown command " + verb;
}

// ---- FaultControlServer ----

FaultControlServer::FaultControlServer(FaultSchedule& schedule, std::string host, uint16_t port)
    : schedule_(schedule), host_(std::move(host)), port_(port) {}

FaultControlServer::~FaultControlServer() {
    stop();
}

void FaultControlServer::start() {
    listen_fd_ = listen_loopback(host_, &port_, 4);
    thread_ = std::thread([this] { serve(); });
}

void FaultControlServer::stop() {
    // Wakes the thread from its wait on the listening socket or on a client. The join has to come
    // before the close, or the thread could still use a descriptor that is closed. Setting
    // listen_fd_ to -1 lets the destructor call stop() again after an explicit stop.
    wake_.wake();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void FaultControlServer::serve() {
    while (wake_.wait_readable(listen_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Runs on the accepting thread, so the next client is not accepted until this one is done.
        converse(fd);
        ::close(fd);
    }
}

void FaultControlServer::converse(int fd) {
    std::string pending;
    char buffer[512];
    while (wake_.wait_readable(fd)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return;
        if (n < 0) {
            // The socket is non-blocking, so a wake without data is no error; the loop goes back
            // to waiting, where stop() can reach it.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        // Bounds the memory a client can take by sending text without a line end.
        if (pending.size() > 4096 && pending.find('\n') == std::string::npos) return;
        size_t end;
        // One read may hold several lines or part of one. "status\nkin" answers the first line and
        // keeps "kin" until the rest arrives.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string reply = control_reply(schedule_, line) + "\r\n";
            if (!write_all(fd, reply, wake_.read_fd(), true)) return;
        }
    }
}

}  // namespace sim
