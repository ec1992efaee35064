#pragma once
// Cuts the incoming byte stream of a command link into command lines.
#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct FramedLine {
    std::string text;       // the line without its CR LF (or bare LF)
    bool too_long = false;  // the line passed the length cap; text is empty
};

class LineFramer {
public:
    static constexpr size_t kDefaultMaxLine = 4096;
    explicit LineFramer(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

    // Takes the next bytes and returns every line they complete, in order. Lines may be split
    // across calls and several may arrive in one. Empty lines are skipped. A line longer than
    // the cap is reported once, as soon as it passes the cap; the rest of it is discarded.
    std::vector<FramedLine> feed(const char* data, size_t size);

private:
    size_t max_line_;
    std::string pending_;
    bool discarding_ = false;
};

}  // namespace sim
