/*
 * Holds the descriptor work of the links: waiting, writing, closing and opening a listening
 * socket. The loops in wait_readable(), write_all() and stream_filler() poll their own descriptor
 * together with the read end of a WakePipe. Nothing here reads the wake byte back, so one wake()
 * ends the waits of all loops that share the pipe.
 */
#include "sim/io_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {

WakePipe::WakePipe() {
    // Non-blocking mode matters for the write end: wake() on a full pipe returns at once.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
}

WakePipe::~WakePipe() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

void WakePipe::wake() {
    const char byte = 1;
    // A full pipe is already readable, which is all a wake needs.
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
}

bool WakePipe::wait_readable(int fd) const {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The pipe alone decides, so a stop wins when both are ready. A hangup or error on fd also
        // returns true, and the caller's next read finds it.
        return fds[1].revents == 0;
    }
}

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool write_all(int fd, const std::string& bytes, int wake_fd, bool is_socket) {
    size_t done = 0;
    while (done < bytes.size()) {
        const char* data = bytes.data() + done;
        const size_t left = bytes.size() - done;
        // With MSG_NOSIGNAL a closed peer gives EPIPE here, where a plain send() would raise
        // SIGPIPE. A short write is normal: if 4096 of 10000 bytes fit, done becomes 4096 and the
        // next round offers the other 5904.
        const ssize_t n =
            is_socket ? ::send(fd, data, left, MSG_NOSIGNAL) : ::write(fd, data, left);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
            // After an interrupted poll() both revents are 0, so the checks below pass and the
            // write is tried again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool stream_filler(int fd, const std::function<bool()>& keep_going, int wake_fd, bool is_socket) {
    // About 400 KiB/s: enough to fill any buffer a reader keeps without a limit, little enough
    // to leave the machine usable.
    static const std::string chunk(4096, 'x');
    while (keep_going()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        // The 10 ms limit brings the loop back to keep_going() even when the reader takes nothing.
        if (::poll(fds, 2, 10) < 0 && errno != EINTR) return false;
        if (fds[1].revents) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = is_socket ? ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)
                                        : ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // One chunk of 4096 bytes per 10 ms gives the 400 KiB/s.
            if (!pause_unless_woken(wake_fd, 0.01)) return false;
        }
    }
    return true;
}

void reset_on_close(int fd) {
    // An abortive close throws away what the peer has not yet taken: let the reply go first.
    for (int i = 0; i < 100; ++i) {
        int unsent = 0;
        // SIOCOUTQ counts the bytes the peer has not acknowledged. With 100 rounds of 1 ms, a peer
        // that stops reading delays the close by about 0.1 s.
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
        ::usleep(1000);
    }
    // Linger switched on with a time of 0 makes close() send a reset.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

bool parse_loopback_ipv4(const std::string& host, unsigned int* address_host_order) {
    const std::string text = host == "localhost" ? "127.0.0.1" : host;
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    const unsigned int value = ntohl(address.s_addr);
    if ((value >> 24) != 127) return false;
    if (address_host_order) *address_host_order = value;
    return true;
}

}  // namespace sim

namespace sim {

bool pause_unless_woken(int wake_fd, double seconds) {
    pollfd p{wake_fd, POLLIN, 0};
    // poll() returns 0 only when the time ran out. Adding 0.5 rounds to the nearest millisecond,
    // so 0.01 s becomes 10.
    return ::poll(&p, 1, static_cast<int>(seconds * 1000.0 + 0.5)) == 0;
}

int listen_loopback(const std::string& host, uint16_t* port, int backlog) {
    unsigned int address = 0;
    if (!parse_loopback_ipv4(host, &address)) {
        throw std::runtime_error("Refusing to listen on " + host + ": not a loopback address");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(*port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(*port) + ": " + reason);
    }
    // Asks the kernel for the bound address, because with port 0 the number is known only after
    // bind().
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace sim
