#pragma once
// One open VISA instrument session: write a command, read one reply, query (both under one
// lock, so that threads sharing the session never mix their exchanges), close.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>

namespace visa {

class Instrument {
public:
    // The VISA defaults: 2 s time-out, "\n" ends what is written and what is read.
    static constexpr int kDefaultTimeoutMs = 2000;

    virtual ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const QString& resource_name() const { return resource_name_; }
    int timeout_ms() const { return timeout_ms_.load(); }
    void set_timeout_ms(int ms) { timeout_ms_.store(ms); }
    QByteArray write_termination() const;
    void set_write_termination(const QByteArray& t);
    QByteArray read_termination() const;
    void set_read_termination(const QByteArray& t);

    // Each throws VisaError: VI_ERROR_TMO on a time-out, VI_ERROR_CONN_LOST when the
    // instrument went away, VI_ERROR_INV_OBJECT once closed.
    void write(const QString& command);
    // One reply without its termination (and without a CR before a LF termination).
    QString read();
    QString query(const QString& command);

    // Ends any exchange in flight and releases the session. Safe from any thread; idempotent.
    void close();
    bool is_open() const { return open_.load(); }

protected:
    explicit Instrument(const QString& resource_name);
    // Backend I/O, called with io_mutex_ held.
    virtual void write_bytes(const QByteArray& data) = 0;
    // One message: up to and including `termination` (socket) or one transfer (USBTMC).
    virtual QByteArray read_message(const QByteArray& termination) = 0;
    // Wakes a blocked exchange; called without io_mutex_ from any thread.
    virtual void interrupt() = 0;
    // Releases the backend; called with io_mutex_ held, once.
    virtual void release() = 0;

private:
    void check_open() const;

    const QString resource_name_;
    std::atomic<int> timeout_ms_{kDefaultTimeoutMs};
    std::atomic<bool> open_{true};
    mutable std::mutex term_mutex_;  // guards the two terminations
    QByteArray write_termination_ = "\n";
    QByteArray read_termination_ = "\n";
    std::mutex io_mutex_;  // keeps each write, read and query whole; guards the backend
};

}  // namespace visa
