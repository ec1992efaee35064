#include "core/visa/usbtmc_instrument.h"

#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/visa/visa_error.h"

namespace visa {

namespace {

constexpr int kChunk = 65536;

QString os_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

UsbtmcInstrument::UsbtmcInstrument(const QString& resource_name, const QString& device_file,
                                   int timeout_ms)
    : Instrument(resource_name) {
    set_timeout_ms(timeout_ms);
    fd_ = ::open(device_file.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        throw VisaError(err == EBUSY || err == EACCES ? QStringLiteral("VI_ERROR_RSRC_BUSY")
                                                      : QStringLiteral("VI_ERROR_RSRC_NFOUND"),
                        QStringLiteral("%1 (%2): %3").arg(resource_name, device_file, os_text(err)));
    }
}

UsbtmcInstrument::~UsbtmcInstrument() { close(); }

void UsbtmcInstrument::apply_timeout() {
    __u32 ms = static_cast<__u32>(timeout_ms());
    ::ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &ms);  // older kernels keep their 5 s default
}

void UsbtmcInstrument::write_bytes(const QByteArray& data) {
    apply_timeout();
    const ssize_t n = ::write(fd_, data.constData(), static_cast<size_t>(data.size()));
    if (n != data.size()) {
        const int err = n < 0 ? errno : EIO;
        throw VisaError(err == ETIMEDOUT ? QStringLiteral("VI_ERROR_TMO") : QStringLiteral("VI_ERROR_IO"),
                        os_text(err));
    }
}

QByteArray UsbtmcInstrument::read_message(const QByteArray& termination) {
    apply_timeout();
    QByteArray message;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    // The driver ends a read at the device's end-of-message; a reply longer than one chunk
    // comes in several reads, the last one short.
    for (;;) {
        const ssize_t n = ::read(fd_, chunk.data(), kChunk);
        if (n < 0) {
            const int err = errno;
            throw VisaError(err == ETIMEDOUT ? QStringLiteral("VI_ERROR_TMO")
                                             : QStringLiteral("VI_ERROR_IO"),
                            os_text(err));
        }
        // A device that never ends its message must not fill our memory: past the cap the
        // transfer is aborted, which discards the rest of the message in the device.
        if (message.size() + n > max_reply_bytes()) {
            ::ioctl(fd_, USBTMC_IOCTL_ABORT_BULK_IN);
            throw reply_too_long();
        }
        message.append(chunk.constData(), static_cast<int>(n));
        if (n < kChunk || (!termination.isEmpty() && message.endsWith(termination))) break;
    }
    return message;
}

void UsbtmcInstrument::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace visa
