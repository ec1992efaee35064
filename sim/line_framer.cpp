/*
 * Collects bytes in pending_ until an LF completes the line. State carries over between calls, so
 * the cuts between reads do not matter.
 */
#include "sim/line_framer.h"

namespace sim {

std::vector<FramedLine> LineFramer::feed(const char* data, size_t size) {
    std::vector<FramedLine> lines;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!discarding_) {
                if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
                if (!pending_.empty()) lines.push_back({pending_, false});
            }
            pending_.clear();
            discarding_ = false;
            continue;
        }
        if (discarding_) continue;
        pending_.push_back(c);
        // One byte of slack for the CR of the line end.
        if (pending_.size() > max_line_ + 1 ||
            (pending_.size() == max_line_ + 1 && pending_.back() != '\r')) {
            // With a cap of 4096, byte 4097 is tolerated only if it is a CR, and byte 4098 only if
            // it is the LF.
            lines.push_back({std::string(), true});
            pending_.clear();
            discarding_ = true;
        }
    }
    return lines;
}

}  // namespace sim
