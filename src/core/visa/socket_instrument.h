#pragma once
// A raw TCP socket resource, "TCPIP[board]::host::port::SOCKET".
#include <memory>

#include "core/visa/instrument.h"

class TcpLink;

namespace visa {

class SocketInstrument : public Instrument {
public:
    // Connects within the time-out; throws VisaError (VI_ERROR_RSRC_NFOUND) when it cannot.
    SocketInstrument(const QString& resource_name, const QString& host, quint16 port,
                     int timeout_ms = kDefaultTimeoutMs);
    ~SocketInstrument() override;

protected:
    void write_bytes(const QByteArray& data) override;
    QByteArray read_message(const QByteArray& termination) override;
    void interrupt() override;
    void release() override;

private:
    std::shared_ptr<TcpLink> link_;
    QByteArray pending_;  // bytes read past the last termination
};

}  // namespace visa
