/*
 * Carries a byte stream over one IPv4 socket, created non-blocking and switched to blocking mode
 * once connected. A reply is then awaited in a single recv bounded by the kernel's receive
 * time-out, which is kept equal to the link time-out; where the two differ, the base class's wait
 * serves instead. connect_to has to succeed before data can flow, as write raises ENOTCONN while
 * connected_ is false. System errors pass through raise_io_error, which turns them into
 * NetworkError.
 */
#include "core/link/tcp_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/link/errors.h"

namespace {

const QString kForciblyClosed =
    QStringLiteral("An existing connection was forcibly closed by the remote host");

// A reset and a write to a broken connection give the same text that received() raises when the
// peer closes, so callers see one wording for a lost peer.
QString socket_error_text(int err) {
    switch (err) {
        case ETIMEDOUT: return QStringLiteral("timed out");
        case ECONNRESET:
        case EPIPE: return kForciblyClosed;
        default: return QString::fromLocal8Bit(std::strerror(err));
    }
}

}  // namespace

TcpLink::TcpLink(double timeout) : Link(timeout) {
    // Non-blocking from the start, so that connect_to gets EINPROGRESS and can bound the wait
    // itself.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) raise_io_error("socket", errno);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Commands are single short lines: send them at once.
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcpLink::connect_to(const QString& host, quint16 port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw NetworkError(QStringLiteral("[Errno %1] %2").arg(rc).arg(QString::fromLocal8Bit(gai_strerror(rc))));
    // Copied out before the list is freed. The AF_INET hint makes the cast valid, and the port is
    // filled in below because getaddrinfo was given no service.
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    addr.sin_port = htons(port);

    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) raise_io_error("connect", errno);
        if (wait_for(POLLOUT, -1) == 0) throw NetworkError(QStringLiteral("timed out"));
        // Becoming writable only shows that the attempt has ended; SO_ERROR holds its outcome, for
        // example ECONNREFUSED, or 0 when connected.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) raise_io_error("connect", err);
    }
    connected_ = true;
    // If either fcntl fails, the socket stays non-blocking and blocking_reads_ stays false, so
    // reads keep using the base class's wait.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        blocking_reads_.store(true);
        apply_receive_timeout();
    }
}

void TcpLink::set_timeout(double seconds) {
    Link::set_timeout(seconds);
    apply_receive_timeout();
}

void TcpLink::apply_receive_timeout() {
    if (!blocking_reads_.load()) return;
    const double seconds = timeout();
    // A zero receive time-out would mean none at all: such a wait polls instead.
    timeval tv{};
    if (seconds > 0 && std::isfinite(seconds)) {
        const double whole = std::floor(seconds);
        tv.tv_sec = static_cast<time_t>(whole);
        // Rounded up, so that a tiny time-out does not become zero: 1.5 s gives 1 s and 500000 us,
        // 0.0000001 s gives 1 us. Rounding can reach a full second, as with 2.9999999 s, which the
        // carry below turns into 3 s and 0 us.
        tv.tv_usec = static_cast<suseconds_t>(std::ceil((seconds - whole) * 1e6));
        if (tv.tv_usec >= 1000000) {
            tv.tv_sec += 1;
            tv.tv_usec = 0;
        }
    }
    // With a zero or infinite time-out the socket option and receive_timeout_ keep their old
    // values; the mismatch with timeout() then sends read_fd_within_timeout to the base class.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receive_timeout_ = seconds;
}

QByteArray TcpLink::received(QByteArray& buf, ssize_t n) {
    if (n == 0) {
        if (!connected_) raise_io_error("recv", ENOTCONN);
        throw NetworkError(kForciblyClosed);  // the peer closed the connection
    }
    buf.resize(static_cast<int>(n));
    return buf;
}

QByteArray TcpLink::read_fd(int max) {
    QByteArray buf(max, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(fd_, buf.data(), static_cast<size_t>(max), MSG_DONTWAIT);
        if (n >= 0) return received(buf, n);
        if (errno == EINTR) continue;
        // An empty array means that nothing has arrived yet; a closed connection raises in
        // received() instead.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return QByteArray();
        raise_io_error("recv", errno);
    }
}

qint64 TcpLink::write(const QByteArray& data) {
    throw_if_interrupted();
    if (!connected_) raise_io_error("send", ENOTCONN);
    qint64 sent = 0;
    while (sent < data.size()) {
        // send may accept only part of the data, so the loop resumes at `sent`. MSG_NOSIGNAL turns
        // a broken connection into EPIPE instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd_, data.constData() + sent, static_cast<size_t>(data.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_for(POLLOUT, -1) == 0) throw NetworkError(QStringLiteral("timed out"));
            continue;
        }
        raise_io_error("send", errno);
    }
    return sent;
}

void TcpLink::ack_now() {
#ifdef TCP_QUICKACK
    // Linux leaves quick-ACK mode on its own, so this is asked for each time it matters.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

std::optional<QByteArray> TcpLink::read_fd_within_timeout(int max) {
    // The kernel's receive time-out must be the link time-out, else the poll wait serves.
    if (!blocking_reads_.load() || receive_timeout_ != timeout()) return Link::read_fd_within_timeout(max);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    QByteArray buf(max, Qt::Uninitialized);
    const ssize_t n = ::recv(fd_, buf.data(), static_cast<size_t>(max), 0);
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    // An interrupt ends the wait (its shutdown wakes the recv) and wins over what came with it.
    throw_if_interrupted();
    if (n >= 0) return received(buf, n);
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;  // the receive time-out
    if (err != EINTR) raise_io_error("recv", err);
    // A signal: the rest of the time-out is waited for as a poll.
    const double left = timeout() - std::chrono::duration<double>(clock::now() - start).count();
    // With a 2 s time-out and a signal after 0.5 s, 1.5 s remain; a time-out already used up is
    // clamped to 0.
    if (wait_for(POLLIN, std::max(left, 0.0)) == 0) return std::nullopt;
    return read_fd(max);
}

void TcpLink::wake_blocked_reads() {
    // Ends a recv blocked in read_fd_within_timeout at once; sends nothing to the peer.
    if (blocking_reads_.load()) ::shutdown(fd_, SHUT_RD);
}

int TcpLink::fd_bytes_waiting() {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
}

void TcpLink::raise_io_error(const char*, int err) { throw NetworkError(socket_error_text(err)); }
