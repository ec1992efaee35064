#pragma once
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

private:
    QByteArray read_fd(int max) override;
    int fd_bytes_waiting() override;
    [[noreturn]] void raise_io_error(const char* what, int err) override;
    bool connected_ = false;
};
