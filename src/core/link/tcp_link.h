#pragma once
#include <sys/types.h>

#include <QString>

#include "core/link/link.h"

// A TCP stream socket. Failures raise NetworkError with the socket layer's wording; a peer
// that goes away ends a read at once with a "forcibly closed" error.
class TcpLink : public Link {
public:
    TcpLink(double timeout);
    // Connects within the timeout; throws NetworkError ("timed out", "Connection refused", ...).
    // On failure the unconnected socket stays, so later I/O fails with network errors.
    void connect_to(const QString& host, quint16 port);

    qint64 write(const QByteArray& data) override;
    void ack_now() override;
    void set_timeout(double seconds) override;

private:
    QByteArray read_fd(int max) override;
    // The bytes a recv returned (n > 0 of them in `buf`); n == 0, the peer closed: raises.
    QByteArray received(QByteArray& buf, ssize_t n);
    std::optional<QByteArray> read_fd_within_timeout(int max) override;
    void wake_blocked_reads() override;
    // Makes the kernel's receive time-out the link time-out (none set: waits use poll).
    void apply_receive_timeout();
    int fd_bytes_waiting() override;
    [[noreturn]] void raise_io_error(const char* what, int err) override;
    bool connected_ = false;
    // The connected socket is in blocking mode with the link time-out as its receive time-out:
    // a reply is then awaited and read in one recv instead of a poll and a recv. Every other
    // call passes MSG_DONTWAIT and does not block.
    std::atomic<bool> blocking_reads_{false};
    // The receive time-out last set on the socket (negative: none).
    std::atomic<double> receive_timeout_{-1};
};
