#pragma once
// A USB instrument behind the Linux usbtmc driver (/dev/usbtmcN): every write is one device
// message, every read returns one reply.
#include "core/visa/instrument.h"

namespace visa {

class UsbtmcInstrument : public Instrument {
public:
    // Opens the device file; throws VisaError (VI_ERROR_RSRC_BUSY or _NFOUND).
    UsbtmcInstrument(const QString& resource_name, const QString& device_file,
                     int timeout_ms = kDefaultTimeoutMs);
    ~UsbtmcInstrument() override;

protected:
    void write_bytes(const QByteArray& data) override;
    QByteArray read_message(const QByteArray& termination) override;
    void interrupt() override {}  // the driver's own time-out ends a blocked transfer
    void release() override;

private:
    void apply_timeout();
    int fd_ = -1;
};

}  // namespace visa
