#include "core/visa/socket_instrument.h"

#include <QElapsedTimer>

#include "core/link/errors.h"
#include "core/link/tcp_link.h"
#include "core/visa/visa_error.h"

namespace visa {

namespace {

constexpr int kChunk = 65536;
// Largest reply kept while waiting for its termination: an analyser scan is tens of kB.
constexpr int kMaxMessage = 16 * 1024 * 1024;

}  // namespace

SocketInstrument::SocketInstrument(const QString& resource_name, const QString& host,
                                   quint16 port, int timeout_ms)
    : Instrument(resource_name) {
    set_timeout_ms(timeout_ms);
    try {
        link_ = std::make_shared<TcpLink>(timeout_ms / 1000.0);
        link_->connect_to(host, port);
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_RSRC_NFOUND"),
                        QStringLiteral("%1: %2").arg(resource_name, error_text(e)));
    }
}

SocketInstrument::~SocketInstrument() { close(); }

void SocketInstrument::write_bytes(const QByteArray& data) {
    link_->set_timeout(timeout_ms() / 1000.0);
    try {
        qint64 done = 0;
        while (done < data.size()) done += link_->write(data.mid(static_cast<int>(done)));
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_IO"), error_text(e));
    }
}

QByteArray SocketInstrument::read_message(const QByteArray& termination) {
    QElapsedTimer clock;
    clock.start();
    const double timeout_s = timeout_ms() / 1000.0;
    try {
        for (;;) {
            if (termination.isEmpty() && !pending_.isEmpty()) return std::exchange(pending_, {});
            const int end = termination.isEmpty() ? -1 : pending_.indexOf(termination);
            if (end >= 0) {
                const QByteArray message = pending_.left(end + termination.size());
                pending_.remove(0, end + termination.size());
                return message;
            }
            if (pending_.size() > kMaxMessage) {
                pending_.clear();
                throw VisaError(QStringLiteral("VI_ERROR_IO"), QStringLiteral("Reply too long"));
            }
            const double left = timeout_s - clock.elapsed() / 1000.0;
            if (left <= 0 || !link_->wait_readable(left)) {
                throw VisaError(QStringLiteral("VI_ERROR_TMO"),
                                QStringLiteral("Timeout expired before operation completed"));
            }
            pending_ += link_->read_now(kChunk);
        }
    } catch (const VisaError&) {
        throw;
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_CONN_LOST"), error_text(e));
    }
}

void SocketInstrument::interrupt() {
    if (link_) link_->interrupt();
}

void SocketInstrument::release() { link_.reset(); }

}  // namespace visa
