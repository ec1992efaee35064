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
    // A new connection within the time-out; throws VisaError (VI_ERROR_RSRC_NFOUND).
    std::shared_ptr<TcpLink> connect_link() const;
    // Before an exchange: a session whose last reply timed out gets a new connection, so that
    // the late reply can never be taken for the answer to a later command.
    void resynchronise();

    const QString host_;
    const quint16 port_;
    std::shared_ptr<TcpLink> link_;  // atomic_load/atomic_store: interrupt() reads it unlocked
    QByteArray pending_;             // bytes read past the last termination
    bool reply_overdue_ = false;     // the last read timed out or overran; its reply may still come
};

}  // namespace visa
