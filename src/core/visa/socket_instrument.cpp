/*
 * Exchanges messages with an instrument over a raw TCP stream, which has no message boundaries of
 * its own. Received bytes collect in pending_ until the termination appears, and whatever follows
 * it is kept for the next read. A read that times out or grows too long marks the session, and the
 * next write or read then reconnects before doing anything else. link_ is swapped atomically
 * because interrupt() may look at it during an exchange.
 */
#include "core/visa/socket_instrument.h"

#include <QElapsedTimer>

#include "core/link/errors.h"
#include "core/link/tcp_link.h"
#include "core/visa/visa_error.h"

namespace visa {

namespace {

constexpr int kChunk = 65536;

}  // namespace

SocketInstrument::SocketInstrument(const QString& resource_name, const QString& host, quint16 port,
                                   int timeout_ms)
    : Instrument(resource_name), host_(host), port_(port) {
    // Has to come before connect_link(), which takes its time limit from timeout_ms().
    set_timeout_ms(timeout_ms);
    std::atomic_store(&link_, connect_link());
}

SocketInstrument::~SocketInstrument() {
    // Called here because a virtual call from the base destructor would no longer reach this
    // class's release().
    close();
}

std::shared_ptr<TcpLink> SocketInstrument::connect_link() const {
    try {
        auto link = std::make_shared<TcpLink>(timeout_ms() / 1000.0);
        link->connect_to(host_, port_);
        return link;
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_RSRC_NFOUND"),
                        QStringLiteral("%1: %2").arg(resource_name(), error_text(e)));
    }
}

void SocketInstrument::resynchronise() {
    if (!reply_overdue_) return;
    // A raw socket has no way to tell a late reply from the next one: only a new connection
    // starts clean. Should it fail, the next exchange tries again.
    pending_.clear();
    std::atomic_store(&link_, std::shared_ptr<TcpLink>());  // closes the old connection
    std::atomic_store(&link_, connect_link());
    // Reached after a successful connection. If connect_link() throws, link_ is null and the flag
    // is still set, so the next exchange reconnects before it uses the link.
    reply_overdue_ = false;
}

void SocketInstrument::write_bytes(const QByteArray& data) {
    resynchronise();
    // The local copy keeps the link alive for this exchange even if link_ is reset meanwhile.
    const auto link = std::atomic_load(&link_);
    link->set_timeout(timeout_ms() / 1000.0);
    try {
        // One write may take part of the data, so the loop sends the remainder until done reaches
        // the full size.
        qint64 done = 0;
        while (done < data.size()) done += link->write(data.mid(static_cast<int>(done)));
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_IO"), error_text(e));
    }
}

QByteArray SocketInstrument::read_message(const QByteArray& termination) {
    resynchronise();
    const auto link = std::atomic_load(&link_);
    QElapsedTimer clock;
    clock.start();
    const double timeout_s = timeout_ms() / 1000.0;
    try {
        for (;;) {
            // Without a termination, whatever has arrived counts as the message.
            if (termination.isEmpty() && !pending_.isEmpty()) return std::exchange(pending_, {});
            const int end = termination.isEmpty() ? -1 : pending_.indexOf(termination);
            if (end >= 0) {
                // With "\n" and "1.0\n2.0\n" pending, this returns "1.0\n"; the next call finds
                // "2.0\n" without waiting on the socket.
                const QByteArray message = pending_.left(end + termination.size());
                pending_.remove(0, end + termination.size());
                return message;
            }
            if (pending_.size() > max_reply_bytes()) {
                // The rest of that reply may still come: the next exchange reconnects.
                pending_.clear();
                reply_overdue_ = true;
                throw reply_too_long();
            }
            // The time-out covers the whole message, not each chunk: after 1.5 s of a 2 s limit,
            // 0.5 s is left to wait.
            const double left = timeout_s - clock.elapsed() / 1000.0;
            if (left <= 0 || !link->wait_readable(left)) {
                // What came so far belongs to the overdue reply; the next exchange reconnects.
                pending_.clear();
                reply_overdue_ = true;
                throw VisaError(QStringLiteral("VI_ERROR_TMO"),
                                QStringLiteral("Timeout expired before operation completed"));
            }
            pending_ += link->read_now(kChunk);
        }
    } catch (const VisaError&) {
        // VisaError is a std::exception as well; without this clause the next one would turn a
        // time-out into a lost connection.
        throw;
    } catch (const std::exception& e) {
        throw VisaError(QStringLiteral("VI_ERROR_CONN_LOST"), error_text(e));
    }
}

void SocketInstrument::interrupt() {
    if (const auto link = std::atomic_load(&link_)) link->interrupt();
}

void SocketInstrument::release() {
    std::atomic_store(&link_, std::shared_ptr<TcpLink>());
}

}  // namespace visa
