#pragma once
#include <QString>

#include "core/link/link.h"

// The message of the USBError for a port that does not open with the error number `err`; for a
// port the user may not open it says how to get access.
QString serial_open_error(const QString& port_name, int err);

// A serial port (USB virtual COM port, or a pseudo-terminal in tests) at 115200 baud, 8 data
// bits, no parity, 1 stop bit, no flow control, in raw mode. Failures raise USBError.
class SerialLink : public Link {
public:
    SerialLink(const QString& port_name, double timeout);

    qint64 write(const QByteArray& data) override;

private:
    QByteArray read_fd(int max) override;
    int fd_bytes_waiting() override;
    [[noreturn]] void raise_io_error(const char* what, int err) override;
    QString name_;
};
