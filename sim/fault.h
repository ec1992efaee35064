#pragma once
// Fault modes that make a simulated instrument misbehave on purpose, and the plan that says
// which commands get which fault.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/response.h"

namespace sim {

enum class Fault {
    None,
    Stall,          // read commands, never answer
    Drop,           // close the connection when a command arrives
    Garbage,        // answer bytes that fit no reply form
    InvalidUtf8,    // answer bytes that are not UTF-8
    ShortBinary,    // binary replies announce N bytes and send fewer, then stay silent
    HalfLine,       // answer half a line without CR LF, then stay silent
    ErrorReply,     // every command answers "ERR: Simulated failure"
    FirmwareUpdate,      // the unit is in firmware update mode
    ResetMidReply,       // send the first half of the reply, then reset the connection
    SilenceAfterAccept,  // open connections close on their next command; connections accepted
                         // while the fault holds are read but never answered until it ends
    EndlessReply,        // the reply never ends: bytes without a line end until the fault ends
    HugeLength           // binary replies announce 2^31 - 1 bytes, send their payload, then
                         // stay silent; text replies pass unchanged
};

const char* fault_name(Fault f);

// The fault's name on kpx-sim's command line and control socket ("stall", "invalid-utf8",
// "update-mode", ...), and back. Every fault but None has one.
const char* fault_key(Fault f);
std::optional<Fault> fault_from_key(const std::string& key);
// Every fault but None, in declaration order.
std::vector<Fault> all_faults();

// A global fault plus faults for command prefixes. The longest matching prefix wins, so
// set_for(prefix, Fault::None) exempts those commands from a global fault.
class FaultPlan {
public:
    void set(Fault f) { global_ = f; }
    void set_for(const std::string& prefix, Fault f) { by_prefix_[prefix] = f; }
    void clear();
    Fault fault_for(const std::string& command) const;
    // Whether `f` is in the plan at all (globally or for a prefix).
    bool has(Fault f) const;

private:
    Fault global_ = Fault::None;
    std::map<std::string, Fault> by_prefix_;
};

// The normal reply cut short as ShortBinary asks: a binary block keeps its announced length
// but carries only half of its payload (an empty block announces 4 bytes and carries none).
// Text replies pass unchanged.
Response short_binary(Response normal);

// The first half of the reply, without its CR LF.
Response half_line(Response normal);

// A binary block whose header announces 2^31 - 1 bytes; text replies pass unchanged.
Response huge_length(Response normal);

// The announced length of huge_length's blocks.
inline constexpr uint32_t kHugeLength = 0x7fffffffu;

}  // namespace sim
