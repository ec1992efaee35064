#pragma once
// One conversation with an instrument over a byte stream: bytes in, replies out.
#include <memory>
#include <string>
#include <vector>

#include "sim/instrument.h"
#include "sim/line_framer.h"

namespace sim {

struct SessionOutput {
    std::string bytes;   // one reply, to be sent with one write
    bool close = false;  // close the link after sending it
    double delay_s = 0;  // pause before sending it (the unit is busy)
    bool reset = false;  // with close: reset the connection rather than close it
    // While set and true, the link sends filler bytes after the reply (see stream_filler).
    std::function<bool()> stream_while;
};

class CommandSession {
public:
    explicit CommandSession(std::shared_ptr<Instrument> instrument,
                            size_t max_line = LineFramer::kDefaultMaxLine);

    // Answers every command that the bytes complete. Stops at the first reply that closes the
    // link; the remaining input is dropped with it.
    std::vector<SessionOutput> feed(const char* data, size_t size);

private:
    std::shared_ptr<Instrument> instrument_;
    LineFramer framer_;
};

}  // namespace sim
