#pragma once
// POSIX plumbing shared by the TCP and pseudo-terminal links.
#include <functional>
#include <cstdint>
#include <string>

namespace sim {

// A pipe that wakes poll() loops for a stop. Once woken it stays readable.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int read_fd() const { return fds_[0]; }
    void wake();
    // Blocks until `fd` is readable (true), or until the pipe has been woken or poll() fails
    // (false: the caller's loop ends).
    bool wait_readable(int fd) const;

private:
    int fds_[2] = {-1, -1};
};

bool set_nonblocking(int fd);

// Waits `seconds` unless the wake pipe fires first (then false).
bool pause_unless_woken(int wake_fd, double seconds);

// Writes all bytes to a non-blocking descriptor, waiting for room with poll(). Gives up when
// the peer is gone or the wake pipe fires. Sockets are written with MSG_NOSIGNAL.
bool write_all(int fd, const std::string& bytes, int wake_fd, bool is_socket);

// Sends filler bytes without a line end, in pieces a few milliseconds apart, for as long as
// `keep_going` says so. False when the peer is gone or the wake pipe fires.
bool stream_filler(int fd, const std::function<bool()>& keep_going, int wake_fd, bool is_socket);

// Makes the next close of a TCP socket abortive: the peer sees its connection reset.
void reset_on_close(int fd);

// Resolves "localhost" or a dotted IPv4 address; true only for 127.0.0.0/8.
bool parse_loopback_ipv4(const std::string& host, unsigned int* address_host_order);

// A non-blocking TCP listening socket on a loopback address; port 0 picks a free port, which
// is written back. Throws when the host is not loopback or the port cannot be had.
int listen_loopback(const std::string& host, uint16_t* port, int backlog);

}  // namespace sim
