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
    }
    return "?";
}

void FaultPlan::clear() {
    global_ = Fault::None;
    by_prefix_.clear();
}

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

Response short_binary(Response normal) {
    if (!normal.binary) return normal;
    const std::string payload = normal.bytes.substr(4);
    Response r;
    r.binary = true;
    r.stall = true;
    if (payload.empty()) {
        r.bytes = block_header(4);
    } else {
        r.bytes = normal.bytes.substr(0, 4) + payload.substr(0, payload.size() / 2);
    }
    return r;
}

Response half_line(Response normal) {
    std::string text = normal.bytes;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    }
    Response r;
    r.bytes = text.substr(0, (text.size() + 1) / 2);
    r.stall = true;
    return r;
}

}  // namespace sim
