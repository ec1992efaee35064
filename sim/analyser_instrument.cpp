/*
 * Plays a spectrum analyser that answers text commands from a few remembered flags. A reply goes
 * from answer() through respond(), which may postpone it once. The client must ask IDN? before
 * setting a mode and send ACQ:START before each WAV:MAX?; the first mistake is queued and blocks
 * everything but ERR:CL. Scans are drawn from the driver's laser state and the optics, whose
 * single-mode range is also passed to the driver.
 */
#include "sim/analyser_instrument.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "sim/sim_driver.h"
#include "sim/text_util.h"

namespace sim {

namespace {

// A blank command gives an empty string, which matches no command in answer() and so is refused
// like an unknown one.
std::string normalised(const std::string& command) {
    std::string out;
    const auto first = command.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return out;
    const auto last = command.find_last_not_of(" \t\r\n");
    out = command.substr(first, last - first + 1);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

std::string SimAnalyser::socket_resource(const std::string& host, unsigned port) {
    return format("TCPIP0::%s::%u::SOCKET", host.c_str(), port);
}

std::string SimAnalyser::alias_file_text(const std::string& host, unsigned port) {
    return "# Written by kpx-sim: the simulated spectrum analyser\n" + std::string(kUsbAlias) +
           " = " + socket_resource(host, port) + "\n";
}

SimAnalyser::SimAnalyser(std::shared_ptr<SimDriver> driver, unsigned seed)
    : driver_(std::move(driver)), rng_(seed) {
    // Hands over the default range, so the driver has it before set_optics() is first called.
    if (driver_) driver_->set_locking_range(optics_.below_ma, optics_.above_ma);
}

void SimAnalyser::set_optics(const AnalyserOptics& optics) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        optics_ = optics;
    }
    // One laser: the driver's photodiode sees the same single-mode range as the analyser.
    if (driver_) driver_->set_locking_range(optics.below_ma, optics.above_ma);
}

AnalyserOptics SimAnalyser::optics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return optics_;
}

void SimAnalyser::set_identity(const std::string& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity;
}

void SimAnalyser::set_scan_reply(std::optional<std::string> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scan_reply_ = std::move(reply);
}

bool SimAnalyser::single_mode_now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return single_mode_locked();
}

bool SimAnalyser::single_mode_locked() const {
    // Without a driver this says single-mode, yet answer() leaves the light off, so the scan holds
    // only baseline and noise.
    if (!driver_) return true;
    const SimDriver::LaserState s = driver_->laser_state();
    if (!s.current_on) return false;
    if (s.lock_engaged && optics_.seed_single_mode) return true;
    // With a lock point of 100 mA and the default optics the range is 98.8 to 100.8 mA, so 99
    // passes and 101 does not.
    return s.current_ma >= s.lock_point_ma - optics_.below_ma &&
           s.current_ma <= s.lock_point_ma + optics_.above_ma;
}

Response SimAnalyser::fail(const std::string& error) {
    if (pending_error_.empty()) pending_error_ = error;
    return Response::line("!ERROR " + pending_error_);
}

void SimAnalyser::set_busy_once(double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_s_ = seconds;
}

Response SimAnalyser::respond(const std::string& raw) {
    Response reply = answer(raw);
    if (busy_s_ > 0) {
        // The exchange zeroes the delay, so only one reply is late. The bytes are copied into the
        // first later part before the immediate ones are cleared.
        reply.later.insert(reply.later.begin(),
                           Response::Later{std::exchange(busy_s_, 0.0), reply.bytes});
        reply.bytes.clear();
    }
    return reply;
}

Response SimAnalyser::answer(const std::string& raw) {
    const std::string command = normalised(raw);
    // Tested before the queued error, since otherwise no command could clear it.
    if (command == "ERR:CL") {
        pending_error_.clear();
        return Response::line("OK");
    }
    if (command == "IDN?") {
        if (!pending_error_.empty()) return fail(pending_error_);
        identified_ = true;
        return Response::line(identity_);
    }
    if (!pending_error_.empty()) return fail(pending_error_);
    if (command == "CAV:MODE 1" || command == "WAV:MODE 11") {
        if (!identified_) return fail("-200,Execution error: identify first");
        return Response::line("OK");
    }
    if (command == "ACQ:START") {
        armed_ = true;
        return Response::line("OK");
    }
    if (command == "WAV:MAX?") {
        if (!armed_) return fail("-221,Settings conflict: no acquisition started");
        // Spent even when a fixed scan_reply_ answers, so a second WAV:MAX? without ACQ:START
        // fails with -221.
        armed_ = false;
        if (scan_reply_) return Response::line(*scan_reply_);
        bool light = false;
        double current = 0;
        if (driver_) {
            const SimDriver::LaserState s = driver_->laser_state();
            light = s.current_on;
            current = s.current_ma;
        }
        const std::vector<double> scan =
            analyser_scan(optics_, light, single_mode_locked(), current, rng_);
        std::string text = "WAV:MAX \"";
        // Spaces go between values only, so an empty scan gives a bare pair of quotes.
        for (size_t k = 0; k < scan.size(); ++k) {
            if (k) text += ' ';
            text += format("%.5f", scan[k]);
        }
        text += '"';
        return Response::line(text);
    }
    return fail("-113,Undefined header");
}

}  // namespace sim
