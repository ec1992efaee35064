/*
 * Answers one command line with one reply while holding a single mutex: the line is logged, the
 * fault plan is asked about it, and the derived class's respond() runs where the chosen fault lets
 * the command through. Raw bytes take a separate path from take_raw() to respond_raw() and touch
 * neither the log nor the fault plan. The public methods lock the same non-recursive mutex, so an
 * override of a hook must not call them.
 */
#include "sim/instrument.h"

namespace sim {

Response Instrument::handle(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(command);
    if (received_.size() > kMaxReceived) received_.pop_front();

    switch (faults_.fault_for(command)) {
        case Fault::None:
            return respond(command);
        case Fault::Stall:
            return Response::silence();
        case Fault::Drop:
            return Response::drop();
        case Fault::Garbage:
            return Response::raw("#%&!\r\n");
        case Fault::InvalidUtf8:
            // 0xff and 0xfe never occur in UTF-8, and 0x80 is a continuation byte with no lead
            // byte before it.
            return Response::raw("\xff\xfe\x80\r\n");
        case Fault::ErrorReply:
            return Response::error("Simulated failure");
        case Fault::FirmwareUpdate:
            return respond_in_update_mode(command);
        // The command still takes effect; only its reply is mangled.
        case Fault::ShortBinary:
            return short_binary(respond(command));
        case Fault::HalfLine:
            return half_line(respond(command));
        case Fault::HugeLength:
            return huge_length(respond(command));
        case Fault::ResetMidReply: {
            Response r = half_line(respond(command));
            r.close_after = true;
            r.reset = true;
            return r;
        }
        // On an open connection the unit goes away; the silence meets the reconnection.
        case Fault::SilenceAfterAccept:
            return Response::drop();
        case Fault::EndlessReply: {
            Response r = Response::raw(std::string(64, 'x'));
            r.stall = true;
            // The callback locks mutex_ itself, so it may run only after handle() has returned. It
            // keeps a bare this, so the instrument must outlive the stream. Clearing or replacing
            // the fault makes it return false.
            r.stream_while = [this, command] {
                std::lock_guard<std::mutex> lock(mutex_);
                return faults_.fault_for(command) == Fault::EndlessReply;
            };
            return r;
        }
    }
    // Each case above returns, so only a Fault value without a case gets here.
    return respond(command);
}

Response Instrument::respond_in_update_mode(const std::string&) {
    return Response::unknown_command();
}

std::vector<Response> Instrument::take_raw(const char* data, size_t size, size_t* taken) {
    std::lock_guard<std::mutex> lock(mutex_);
    return respond_raw(data, size, taken);
}

std::vector<Response> Instrument::respond_raw(const char*, size_t, size_t* taken) {
    *taken = 0;
    return {};
}

std::vector<std::string> Instrument::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock, so the caller can walk the list while new commands arrive.
    return {received_.begin(), received_.end()};
}

void Instrument::clear_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void Instrument::set_fault(Fault f) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.set(f);
}

void Instrument::set_fault_for(const std::string& command_prefix, Fault f) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.set_for(command_prefix, f);
}

bool Instrument::silent_on_accept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.has(Fault::SilenceAfterAccept);
}

void Instrument::clear_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

}  // namespace sim
