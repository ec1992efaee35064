#pragma once
// Fault modes that make a simulated instrument misbehave on purpose, and the plan that says
// which commands get which fault.
#include <map>
#include <string>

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
    FirmwareUpdate  // the unit is in firmware update mode
};

const char* fault_name(Fault f);

// A global fault plus faults for command prefixes. The longest matching prefix wins, so
// set_for(prefix, Fault::None) exempts those commands from a global fault.
class FaultPlan {
public:
    void set(Fault f) { global_ = f; }
    void set_for(const std::string& prefix, Fault f) { by_prefix_[prefix] = f; }
    void clear();
    Fault fault_for(const std::string& command) const;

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

}  // namespace sim
