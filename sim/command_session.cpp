/*
 * Turns the bytes of one connection into replies ready to send. Input goes first to the instrument
 * as raw transfer data, and whatever it does not take is framed into lines that are handled one
 * after another. Every Response is flattened into SessionOutput entries in the order they must be
 * sent.
 */
#include "sim/command_session.h"

namespace sim {

CommandSession::CommandSession(std::shared_ptr<Instrument> instrument, size_t max_line)
    : instrument_(std::move(instrument)), framer_(max_line) {}

namespace {
SessionOutput output(std::string bytes, bool close, double delay_s = 0) {
    SessionOutput out;
    out.bytes = std::move(bytes);
    out.close = close;
    out.delay_s = delay_s;
    return out;
}

// The close flag goes on the last piece only: a closing reply with two later parts gives three
// outputs, and just the third closes. The reset flag and the filler condition stay with the first.
void append(std::vector<SessionOutput>* outputs, Response reply) {
    SessionOutput first = output(std::move(reply.bytes), reply.close_after && reply.later.empty());
    first.reset = reply.reset;
    first.stream_while = std::move(reply.stream_while);
    outputs->push_back(std::move(first));
    for (size_t i = 0; i < reply.later.size(); ++i) {
        const bool last = i + 1 == reply.later.size();
        outputs->push_back(output(std::move(reply.later[i].bytes), last && reply.close_after,
                                  reply.later[i].delay_s));
    }
}
}  // namespace

std::vector<SessionOutput> CommandSession::feed(const char* data, size_t size) {
    std::vector<SessionOutput> outputs;
    // A transfer in progress takes raw bytes before anything is read as a line.
    while (size > 0) {
        size_t taken = 0;
        for (Response& reply : instrument_->take_raw(data, size, &taken)) {
            append(&outputs, std::move(reply));
        }
        // Without this exit, bytes that the instrument declines would be offered to it forever.
        if (taken == 0) break;
        data += taken;
        size -= taken;
    }
    for (const FramedLine& line : framer_.feed(data, size)) {
        if (line.too_long) {
            outputs.push_back(output(Response::error("Command too long").bytes, false));
            continue;
        }
        Response reply = instrument_->handle(line.text);
        const bool close = reply.close_after;
        append(&outputs, std::move(reply));
        if (close) break;
    }
    return outputs;
}

}  // namespace sim
