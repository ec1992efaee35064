#pragma once
// What a simulated instrument sends back for one command line.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Response {
    std::string bytes;         // sent with one write; may be empty (nothing is sent)
    bool close_after = false;  // the link is closed once the bytes are out
    bool stall = false;        // the reply is deliberately missing or cut short
    bool binary = false;       // bytes are a length-prefixed binary block
    bool reset = false;        // with close_after: an abortive close (TCP reset)
    // While set and true, filler bytes without a line end follow the reply without pause.
    std::function<bool()> stream_while;
    // Further lines that follow the reply after a pause each (an erase countdown, say).
    struct Later {
        double delay_s = 0.0;
        std::string bytes;
    };
    std::vector<Later> later;

    // A text reply: the text followed by CR LF.
    static Response line(const std::string& text);
    static Response ok() { return line("OK"); }
    // "ERR: " followed by the message.
    static Response error(const std::string& message);
    static Response unknown_command() { return error("Unknown command"); }
    // A binary block: 4-byte little-endian length, then the payload.
    static Response block(const std::string& payload);
    // Bytes exactly as given.
    static Response raw(std::string bytes);
    // Nothing is sent, the link stays open.
    static Response silence();
    // Nothing is sent, the link is closed.
    static Response drop();
};

// The 4-byte little-endian length header of a binary block.
std::string block_header(uint32_t length);

}  // namespace sim
