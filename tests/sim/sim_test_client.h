#pragma once
// Plain POSIX clients for the simulator tests: a TCP socket and a pseudo-terminal opened like
// a serial port. Reads wait with poll() and throw std::runtime_error on a time-out.
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

class StreamClient {
public:
    virtual ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    void send(const std::string& bytes);
    // Sends the command with CR LF and returns the reply line without its CR LF.
    std::string ask(const std::string& command);
    // Bytes up to and including the next CR LF, returned without it.
    std::string read_line(double timeout_s = 3.0);
    std::string read_exact(size_t n, double timeout_s = 3.0);
    // Whatever arrives until the link has been quiet for quiet_s.
    std::string read_for(double quiet_s);
    // True when the peer closes the link within the time.
    bool wait_closed(double timeout_s = 3.0);
    // Sends "SLAVE,SCAN"-style command and returns the floats of the binary reply.
    std::vector<float> ask_floats(const std::string& command);
    // The error with which the link ended (ECONNRESET for a reset); 0 for a plain close.
    int close_errno() const { return close_errno_; }

protected:
    explicit StreamClient(int fd) : fd_(fd) {}
    // One read of at most max bytes within the time; empty on time-out; throws when closed.
    std::string read_some(size_t max, double timeout_s, bool* closed = nullptr);

    int fd_ = -1;
    int close_errno_ = 0;
    std::string buffer_;
};

class TcpClient : public StreamClient {
public:
    explicit TcpClient(uint16_t port, const std::string& host = "127.0.0.1");
};

class PtyClient : public StreamClient {
public:
    explicit PtyClient(const std::string& path);
};

// Splits a dictionary reply "A:1,B:2" into its pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_dict(const std::string& reply);
// The value of one key of a dictionary reply; throws when missing.
std::string dict_value(const std::string& reply, const std::string& key);

}  // namespace simtest
