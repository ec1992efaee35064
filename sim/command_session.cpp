#include "sim/command_session.h"

namespace sim {

CommandSession::CommandSession(std::shared_ptr<Instrument> instrument, size_t max_line)
    : instrument_(std::move(instrument)), framer_(max_line) {}

std::vector<SessionOutput> CommandSession::feed(const char* data, size_t size) {
    std::vector<SessionOutput> outputs;
    for (const FramedLine& line : framer_.feed(data, size)) {
        if (line.too_long) {
            outputs.push_back({Response::error("Command too long").bytes, false});
            continue;
        }
        Response reply = instrument_->handle(line.text);
        outputs.push_back({std::move(reply.bytes), reply.close_after});
        if (reply.close_after) break;
    }
    return outputs;
}

}  // namespace sim
