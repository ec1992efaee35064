/*
 * Names the faults, picks the one that applies to a command and turns a normal Response into a
 * faulty one. A FaultPlan holds one global fault and others tied to command prefixes. The
 * functions at the end take the finished reply by value and return the version to send instead.
 */
#include "sim/fault.h"

namespace sim {

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::None:
            return "None";
        case Fault::Stall:
            return "Stall";
        case Fault::Drop:
            return "Drop";
        case Fault::Garbage:
            return "Garbage";
        case Fault::InvalidUtf8:
            return "InvalidUtf8";
        case Fault::ShortBinary:
            return "ShortBinary";
        case Fault::HalfLine:
            return "HalfLine";
        case Fault::ErrorReply:
            return "ErrorReply";
        case Fault::FirmwareUpdate:
            return "FirmwareUpdate";
        case Fault::ResetMidReply:
            return "ResetMidReply";
        case Fault::SilenceAfterAccept:
            return "SilenceAfterAccept";
        case Fault::EndlessReply:
            return "EndlessReply";
        case Fault::HugeLength:
            return "HugeLength";
    }
    return "?";
}

namespace {
struct FaultKey {
    Fault fault;
    const char* key;
};
// The key lookups in both directions and all_faults() read this one table, so a new fault needs a
// row here as well as a case in fault_name(). None has no row: fault_key() gives "none" for it,
// but fault_from_key() does not accept that word.
constexpr FaultKey kFaultKeys[] = {
    {Fault::Stall, "stall"},
    {Fault::Drop, "drop"},
    {Fault::Garbage, "garbage"},
    {Fault::InvalidUtf8, "invalid-utf8"},
    {Fault::ShortBinary, "short-binary"},
    {Fault::HalfLine, "half-line"},
    {Fault::ErrorReply, "error-reply"},
    {Fault::FirmwareUpdate, "update-mode"},
    {Fault::ResetMidReply, "reset-mid-reply"},
    {Fault::SilenceAfterAccept, "silence-after-accept"},
    {Fault::EndlessReply, "endless-reply"},
    {Fault::HugeLength, "huge-length"},
};
}  // namespace

const char* fault_key(Fault f) {
    for (const FaultKey& k : kFaultKeys) {
        if (k.fault == f) return k.key;
    }
    return "none";
}

std::optional<Fault> fault_from_key(const std::string& key) {
    for (const FaultKey& k : kFaultKeys) {
        if (key == k.key) return k.fault;
    }
    return std::nullopt;
}

std::vector<Fault> all_faults() {
    std::vector<Fault> faults;
    for (const FaultKey& k : kFaultKeys) faults.push_back(k.fault);
    return faults;
}

void FaultPlan::clear() {
    global_ = Fault::None;
    by_prefix_.clear();
}

// The longest matching prefix wins over shorter ones and over the global fault, so an entry of
// None exempts its commands. Matching is by characters, not by comma-separated words: "TEC" also
// matches "TECX".
Fault FaultPlan::fault_for(const std::string& command) const {
    size_t best_length = 0;
    Fault fault = global_;
    for (const auto& [prefix, f] : by_prefix_) {
        if (command.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_length) {
            best_length = prefix.size();
            fault = f;
        }
    }
    return fault;
}

// Reports a fault that is set anywhere in the plan, even where a longer prefix would keep it from
// being chosen.
bool FaultPlan::has(Fault f) const {
    if (global_ == f) return true;
    for (const auto& entry : by_prefix_) {
        if (entry.second == f) return true;
    }
    return false;
}

Response short_binary(Response normal) {
    if (!normal.binary) return normal;
    // The first 4 bytes are the header. A binary reply must have at least that many, or substr()
    // throws.
    const std::string payload = normal.bytes.substr(4);
    Response r;
    r.binary = true;
    r.stall = true;
    if (payload.empty()) {
        // An empty payload cannot be halved, so the header announces 4 bytes and none follow.
        r.bytes = block_header(4);
    } else {
        // The original header stays in front of half the payload: of 8 bytes, 4 are sent.
        r.bytes = normal.bytes.substr(0, 4) + payload.substr(0, payload.size() / 2);
    }
    return r;
}

Response half_line(Response normal) {
    std::string text = normal.bytes;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        // The line ending is removed so that the receiver gets no complete line.
        text.resize(text.size() - 2);
    }
    Response r;
    // Rounding up keeps one character of a one-character line; "READY" becomes "REA".
    r.bytes = text.substr(0, (text.size() + 1) / 2);
    r.stall = true;
    return r;
}

Response huge_length(Response normal) {
    if (!normal.binary) return normal;
    // Only the header is replaced. The payload and the reply's other fields stay, unlike in the
    // two functions above, which build a new Response.
    normal.bytes.replace(0, 4, block_header(kHugeLength));
    normal.stall = true;
    return normal;
}

}  // namespace sim
