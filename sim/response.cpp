/*
 * Builds each reply as a value that states what goes out and what becomes of the link;
 * block_header is separate from block, so a header can also be made without its payload.
 */
#include "sim/response.h"

namespace sim {

Response Response::line(const std::string& text) {
    Response r;
    r.bytes = text + "\r\n";
    return r;
}

Response Response::error(const std::string& message) {
    return line("ERR: " + message);
}

std::string block_header(uint32_t length) {
    std::string header(4, '\0');
    // Shifting makes the byte order independent of the host: length 1000 (0x3E8) becomes E8 03 00
    // 00.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return header;
}

Response Response::block(const std::string& payload) {
    Response r;
    r.bytes = block_header(static_cast<uint32_t>(payload.size())) + payload;
    r.binary = true;
    return r;
}

Response Response::raw(std::string bytes) {
    Response r;
    r.bytes = std::move(bytes);
    return r;
}

Response Response::silence() {
    Response r;
    r.stall = true;
    return r;
}

Response Response::drop() {
    Response r;
    r.close_after = true;
    return r;
}

}  // namespace sim
