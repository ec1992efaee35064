/*
 * Talks to the simulator over one file descriptor, whether socket or terminal, with blocking calls
 * bounded by deadlines. All input passes through read_some, which does one poll and one read. The
 * line and exact readers collect its chunks in buffer_, cut their part off the front and leave the
 * rest for the next call, so replies must be read in the order they were requested. The descriptor
 * belongs to the base class from construction on. Nothing is locked, so a client should stay in
 * one thread.
 */
#include "sim_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace simtest {

namespace {
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes negative: with 0.4 ms left it returns 0, which
// the callers treat as timed out.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}
}  // namespace

// Also runs when a derived constructor throws, because the base is complete by then, so a refused
// connection does not leak its descriptor.
StreamClient::~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
}

void StreamClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed link into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A pseudo-terminal is not a socket, so send() refuses it and the same bytes go out
        // through write().
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (w < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
            done += static_cast<size_t>(w);
            continue;
        }
        if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// The closed flag is only ever set to true, never cleared, so callers must start it at false. With
// the flag an ended link gives an empty result; without it, an exception.
std::string StreamClient::read_some(size_t max, double timeout_s, bool* closed) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_s * 1000));
    if (ready <= 0) return {};
    std::string chunk(max, '\0');
    const ssize_t n = ::read(fd_, chunk.data(), max);
    if (n <= 0) {
        if (n < 0) close_errno_ = errno;
        if (closed) {
            *closed = true;
            return {};
        }
        throw std::runtime_error("link closed by the peer");
    }
    chunk.resize(static_cast<size_t>(n));
    return chunk;
}

std::string StreamClient::read_line(double timeout_s) {
    const auto deadline = after(timeout_s);
    while (true) {
        // Looks in the buffer first, so a line that came along with an earlier reply is returned
        // without waiting for the link.
        const size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        const int left = remaining_ms(deadline);
        if (left == 0)
            throw std::runtime_error("timed out waiting for a line; have '" + buffer_ + "'");
        buffer_ += read_some(65536, left / 1000.0);
    }
}

std::string StreamClient::read_exact(size_t n, double timeout_s) {
    // One deadline covers the whole read, so a peer that trickles single bytes cannot stretch it.
    const auto deadline = after(timeout_s);
    while (buffer_.size() < n) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            throw std::runtime_error("timed out with " + std::to_string(buffer_.size()) + " of " +
                                     std::to_string(n) + " bytes");
        }
        buffer_ += read_some(65536, left / 1000.0);
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

// The quiet time starts anew after each chunk: with quiet_s at 0.2 and a last chunk at 0.1 s, it
// returns at about 0.3 s. A closed link ends the read normally, keeping what had arrived.
std::string StreamClient::read_for(double quiet_s) {
    std::string out;
    out.swap(buffer_);
    while (true) {
        bool closed = false;
        const std::string chunk = read_some(65536, quiet_s, &closed);
        if (chunk.empty()) return out;
        out += chunk;
    }
}

bool StreamClient::wait_closed(double timeout_s) {
    const auto deadline = after(timeout_s);
    while (true) {
        const int left = remaining_ms(deadline);
        if (left == 0) return false;
        bool closed = false;
        // Data that arrives before the close is kept for later reads.
        buffer_ += read_some(65536, left / 1000.0, &closed);
        if (closed) return true;
    }
}

std::string StreamClient::ask(const std::string& command) {
    send(command + "\r\n");
    return read_line();
}

std::vector<float> StreamClient::ask_floats(const std::string& command) {
    send(command + "\r\n");
    const std::string header = read_exact(4);
    uint32_t length = 0;
    // The length is little-endian: bytes 08 00 00 00 give 8, so two floats follow. Shifting makes
    // the result independent of the host's byte order.
    for (int i = 0; i < 4; ++i)
        length |= uint32_t(static_cast<unsigned char>(header[i])) << (8 * i);
    if (length % 4 != 0) throw std::runtime_error("block length not a multiple of 4");
    const std::string payload = read_exact(length);
    std::vector<float> values(length / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) {
            bits |= uint32_t(static_cast<unsigned char>(payload[4 * i + b])) << (8 * b);
        }
        // Copies the bit pattern, where a cast would convert the number.
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

TcpClient::TcpClient(uint16_t port, const std::string& host)
    : StreamClient(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
}

PtyClient::PtyClient(const std::string& path)
    : StreamClient(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // Raw mode stops the terminal from echoing, and from turning CR into LF on input, which would
    // hide the CR LF that read_line looks for.
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_, TCSANOW, &tio);
}

std::vector<std::pair<std::string, std::string>> parse_dict(const std::string& reply) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // For "A:1,B:2" start goes 0, 4, 8 and stops past the size of 7. Because start may equal the
    // size, an empty reply or a trailing comma yields an empty item, which throws.
    while (start <= reply.size()) {
        size_t end = reply.find(',', start);
        if (end == std::string::npos) end = reply.size();
        const std::string item = reply.substr(start, end - start);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) throw std::runtime_error("not a dictionary: " + reply);
        // Splits at the first colon, so a value may contain colons itself.
        pairs.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        start = end + 1;
    }
    return pairs;
}

std::string dict_value(const std::string& reply, const std::string& key) {
    // If a key occurs twice, the first value wins.
    for (const auto& [k, v] : parse_dict(reply)) {
        if (k == key) return v;
    }
    throw std::runtime_error("no key " + key + " in " + reply);
}

}  // namespace simtest
