#pragma once
// The simulated scanning spectrum analyser, served as a raw socket resource. Commands:
// "IDN?", "CAV:MODE 1", "WAV:MODE 11", "ACQ:START" (arms one acquisition), "WAV:MAX?" (the
// acquired scan between double quotes), "ERR:CL". A scan asked for without an acquisition, a
// mode set before the identity was asked, or an unknown command answers "!ERROR ..." and
// stays queued until "ERR:CL". Its spectrum follows the simulated driver's current and lock.
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "sim/analyser_spectrum.h"
#include "sim/instrument.h"

namespace sim {

class SimDriver;

class SimAnalyser : public Instrument {
public:
    static constexpr const char* kIdentity = "EagleEye, SIM-FP100, SIM00017, 1.0.2";
    // The USB name under which the alias file lists the analyser.
    static constexpr const char* kUsbAlias = "USB0::0x17E7::0x0101::SIM::INSTR";
    // The socket resource of an analyser served on host:port, and the alias file that lists it
    // under kUsbAlias.
    static std::string socket_resource(const std::string& host, unsigned port);
    static std::string alias_file_text(const std::string& host, unsigned port);

    explicit SimAnalyser(std::shared_ptr<SimDriver> driver, unsigned seed = 5025);

    // Test controls; all thread-safe.
    void set_optics(const AnalyserOptics& optics);
    AnalyserOptics optics() const;
    void set_identity(const std::string& identity);
    // Replaces the next "WAV:MAX?" replies by this text (a malformed scan); nullopt restores.
    void set_scan_reply(std::optional<std::string> reply);
    // The next reply comes this many seconds late (the unit is busy once).
    void set_busy_once(double seconds);
    // Whether the analyser would call the laser single-mode now.
    bool single_mode_now() const;

protected:
    Response respond(const std::string& command) override;

private:
    Response answer(const std::string& command);  // with mutex_ held
    bool single_mode_locked() const;  // with mutex_ held
    Response fail(const std::string& error);

    std::shared_ptr<SimDriver> driver_;
    AnalyserOptics optics_;
    std::mt19937 rng_;
    std::string identity_ = kIdentity;
    std::optional<std::string> scan_reply_;
    bool identified_ = false;
    bool armed_ = false;
    double busy_s_ = 0;          // delay of the next reply
    std::string pending_error_;  // the queued error, empty when none
};

}  // namespace sim
