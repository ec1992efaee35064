/*
 * Drives a serial port as a raw 115200 baud line, 8 data bits, no parity, one stop bit, without
 * flow control. The descriptor is non-blocking: write() tries first and waits through the base
 * class only when the port is full, while reads rely on the base class having waited for input.
 * Failures after opening pass through raise_io_error(), which throws USBError.
 */
#include "core/link/serial_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/link/errors.h"

namespace {

QString os_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

QString serial_open_error(const QString& port_name, int err) {
    // USBError shows the text up to its first colon, so the advice carries none.
    if (err == EACCES || err == EPERM)
        return QStringLiteral(
                   "could not open port %1, permission denied. On Linux the serial "
                   "ports belong to the group \"dialout\"; add your user to it "
                   "(sudo usermod -aG dialout $USER), then log out and in again")
            .arg(port_name);
    return QStringLiteral("could not open port %1: [Errno %2] %3")
        .arg(port_name)
        .arg(err)
        .arg(os_text(err));
}

SerialLink::SerialLink(const QString& port_name, double timeout) : Link(timeout), name_(port_name) {
    // O_NONBLOCK keeps open() from waiting for a carrier and makes a full port return EAGAIN, so
    // that the link's own time-out governs. O_NOCTTY stops the port from becoming the controlling
    // terminal.
    fd_ = ::open(port_name.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const QString msg = serial_open_error(port_name, errno);
        throw USBError(msg, msg);
    }
    termios tio{};
    // If this throws, the base class is already built and its destructor closes the descriptor.
    if (::tcgetattr(fd_, &tio) != 0) raise_io_error("configure", errno);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // CSIZE is a mask covering the size bits, so it must be cleared before CS8 is set.
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero a read returns at once, possibly with 0 when nothing is there. read_fd()
    // takes 0 for a lost device, so it should follow a wait that reported input.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) raise_io_error("configure", errno);
}

QByteArray SerialLink::read_fd(int max) {
    QByteArray buf(max, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), static_cast<size_t>(max));
        if (n > 0) {
            buf.resize(static_cast<int>(n));
            return buf;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QByteArray();
        // Readable but nothing to read, or an I/O error: the device has gone away.
        raise_io_error("read", n == 0 ? EIO : errno);
    }
}

qint64 SerialLink::write(const QByteArray& data) {
    throw_if_interrupted();
    qint64 sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::write(fd_, data.constData() + sent, static_cast<size_t>(data.size() - sent));
        if (n >= 0) {
            // A write may be partial: if 64 of 100 bytes are taken, the next pass sends 36 from
            // offset 64.
            sent += n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The time-out applies to each wait for room, not to the whole call. When it throws,
            // part of the data may already have been sent.
            if (wait_for(POLLOUT, -1) == 0) throw USBError(QStringLiteral("Write timeout"));
            continue;
        }
        raise_io_error("write", errno);
    }
    return sent;
}

int SerialLink::fd_bytes_waiting() {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
}

void SerialLink::raise_io_error(const char* what, int err) {
    if (std::strcmp(what, "configure") == 0) {
        const QString desc = QStringLiteral("Something went wrong configuring %1: %2").arg(name_, os_text(err));
        throw USBError(desc, desc);
    }
    // The port's status can no longer be queried: the cable was pulled or the device reset.
    throw USBError(QStringLiteral("ClearCommError failed (%1)").arg(os_text(err)));
}
