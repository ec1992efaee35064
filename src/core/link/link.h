#pragma once
// A byte link to a device (serial port or TCP socket) with blocking, time-limited I/O that
// another thread can interrupt. The descriptor is released only when the last user lets go
// of the link, so an exchange in flight never touches a closed or reused descriptor.
#include <QByteArray>
#include <atomic>
#include <optional>

class Link {
public:
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Makes every pending and later wait fail with "Not connected". Safe from any thread.
    void interrupt();

    double timeout() const { return timeout_.load(); }
    virtual void set_timeout(double seconds) { timeout_.store(seconds); }

    // Waits up to `seconds` (negative: the link timeout) for input. Throws when interrupted.
    bool wait_readable(double seconds);
    // Waits up to the link time-out for input and reads what is there, at most `max` bytes:
    // wait_readable(-1) then read_now(max) in one step, which a link may do in one call.
    // Nothing when the time-out passes; throws as those two do.
    std::optional<QByteArray> read_within_timeout(int max);
    // Reads what is there, at most `max` bytes, without waiting: first what was handed back
    // with unread(), then the descriptor. Throws the link's error on failure or when the peer
    // has gone away.
    QByteArray read_now(int max);
    // Hands bytes back so that the next read returns them first (the rest of a line read).
    void unread(const QByteArray& bytes) { pending_.prepend(bytes); }
    // Writes all bytes (waiting up to the timeout for room); returns the count accepted.
    virtual qint64 write(const QByteArray& data) = 0;
    // Bytes waiting to be read, without blocking; -1 when unknown.
    int bytes_waiting();
    // Whether input is waiting (or the peer has gone away) right now.
    bool readable_now() { return wait_readable(0); }
    // Acknowledges received data at once instead of delaying it: called while a reply is still
    // incomplete, so that a peer holding back its next segment for our ACK sends it now.
    virtual void ack_now() {}

protected:
    explicit Link(double timeout);
    // Waits for `events` on the descriptor or an interrupt; returns poll's revents (0 = timeout).
    // Virtual so that a scripted link (tests, fuzzing) can answer without a descriptor.
    virtual short wait_for(short events, double seconds);
    void throw_if_interrupted() const;
    // Reads from the descriptor, at most `max` bytes, without waiting.
    virtual QByteArray read_fd(int max) = 0;
    // Waits up to the link time-out for the descriptor and reads it; nothing on a time-out.
    // Called with nothing handed back waiting.
    virtual std::optional<QByteArray> read_fd_within_timeout(int max);
    // Called by interrupt() after the flag is set: a link whose waits do not watch the wake
    // pipe ends them here.
    virtual void wake_blocked_reads() {}
    // Bytes waiting on the descriptor; -1 when unknown.
    virtual int fd_bytes_waiting() = 0;
    // Called on a failed read or write; each link raises its own error kind.
    [[noreturn]] virtual void raise_io_error(const char* what, int err) = 0;

    int fd_ = -1;

private:
    QByteArray pending_;  // read from the descriptor but not yet consumed
    int wake_[2] = {-1, -1};
    std::atomic<bool> interrupted_{false};
    std::atomic<double> timeout_;
};
