/*
 * Wraps the backend's raw I/O in whole exchanges: io_mutex_ is held from the open check to the end
 * of the reply. The terminations have their own mutex, so they can be read or changed while an
 * exchange is blocked.
 */
#include "core/visa/instrument.h"

#include "core/visa/visa_error.h"

namespace visa {

Instrument::Instrument(const QString& resource_name) : resource_name_(resource_name) {}

Instrument::~Instrument() = default;

QByteArray Instrument::write_termination() const {
    std::lock_guard<std::mutex> lock(term_mutex_);
    return write_termination_;
}

void Instrument::set_write_termination(const QByteArray& t) {
    std::lock_guard<std::mutex> lock(term_mutex_);
    write_termination_ = t;
}

QByteArray Instrument::read_termination() const {
    std::lock_guard<std::mutex> lock(term_mutex_);
    return read_termination_;
}

void Instrument::set_read_termination(const QByteArray& t) {
    std::lock_guard<std::mutex> lock(term_mutex_);
    read_termination_ = t;
}

void Instrument::check_open() const {
    if (!open_.load()) {
        throw VisaError(QStringLiteral("VI_ERROR_INV_OBJECT"),
                        QStringLiteral("Session to %1 is closed").arg(resource_name_));
    }
}

void Instrument::write(const QString& command) {
    std::lock_guard<std::mutex> lock(io_mutex_);
    check_open();
    write_bytes(command.toUtf8() + write_termination());
}

QString Instrument::read() {
    std::lock_guard<std::mutex> lock(io_mutex_);
    check_open();
    const QByteArray term = read_termination();
    QByteArray message = read_message(term);
    if (!term.isEmpty() && message.endsWith(term)) message.chop(term.size());
    // Only for a LF termination: "1.5\r\n" becomes "1.5".
    if (term == "\n" && message.endsWith('\r')) message.chop(1);
    return QString::fromUtf8(message);
}

QString Instrument::query(const QString& command) {
    std::lock_guard<std::mutex> lock(io_mutex_);
    check_open();
    // The steps of write() and read() are repeated here because io_mutex_ is not recursive;
    // calling them would lock it twice.
    write_bytes(command.toUtf8() + write_termination());
    const QByteArray term = read_termination();
    QByteArray message = read_message(term);
    if (!term.isEmpty() && message.endsWith(term)) message.chop(term.size());
    if (term == "\n" && message.endsWith('\r')) message.chop(1);
    return QString::fromUtf8(message);
}

void Instrument::close() {
    // Only the first caller goes on, so release() runs once. Clearing open_ first makes exchanges
    // still waiting for the lock fail in check_open, and interrupt() must precede the lock because
    // a blocked exchange holds it.
    if (!open_.exchange(false)) return;
    interrupt();
    std::lock_guard<std::mutex> lock(io_mutex_);
    release();
}

}  // namespace visa
