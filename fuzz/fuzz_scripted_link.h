#pragma once
// A device link without a descriptor that plays a script: bytes that are already waiting, and
// pieces that arrive one per wait once a command has been written, with silences between them.
// It never blocks: a wait with nothing left to arrive is a time-out at once. Every byte that
// arrives is kept in order, so a fuzz target can compare what the device handed out with it.
#include <poll.h>

#include <QByteArray>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "core/link/errors.h"
#include "core/link/link.h"

namespace fuzz {

class ScriptedLink : public Link {
public:
    // Far above any exchange's real duration: only the script's silences end a wait.
    static constexpr double kTimeout = 100.0;
    // More waits than any script can ask for: beyond it a reader is looping on a silent link.
    static constexpr long kMaxWaits = 1L << 20;

    explicit ScriptedLink(bool serial) : Link(kTimeout), serial_(serial) {}

    // Bytes already there before the next exchange (the rest of an earlier reply).
    void arrive_now(const QByteArray& bytes) { arrive(bytes); }
    // Events of the next exchange's reply, in order.
    void queue_piece(const QByteArray& bytes) { queue_.push_back({Event::Piece, bytes}); }
    void queue_silence() { queue_.push_back({Event::Silence, {}}); }
    void queue_gone() { queue_.push_back({Event::Gone, {}}); }
    // Lets queued pieces arrive without a command first (a bare flush listening to the line).
    void listen() { listening_ = true; }
    // The exchange is over: what it left queued has arrived by the next one; silences lapse.
    void settle() {
        for (const Event& e : queue_) {
            if (e.kind == Event::Piece) arrive(e.bytes);
            if (e.kind == Event::Gone) gone_ = true;
        }
        queue_.clear();
        listening_ = false;
    }

    // Every byte that has arrived, in order, and how much of it had arrived at the last write.
    const QByteArray& stream() const { return stream_; }
    int write_mark() const { return write_mark_; }
    // Bytes arrived and not yet read from the link (not counting those handed back).
    int unread_here() const { return waiting(); }

    qint64 write(const QByteArray& data) override {
        throw_if_interrupted();
        if (gone_ && waiting() == 0) raise_io_error("send", ECONNRESET);
        write_mark_ = stream_.size();
        listening_ = true;
        return data.size();
    }

protected:
    short wait_for(short events, double) override {
        throw_if_interrupted();
        if (++waits_ > kMaxWaits) std::abort();
        if (!(events & POLLIN)) return events;
        if (waiting() > 0 || gone_) return POLLIN;
        while (listening_ && !queue_.empty()) {
            const Event e = queue_.front();
            queue_.pop_front();
            if (e.kind == Event::Silence) return 0;
            if (e.kind == Event::Gone) {
                gone_ = true;
                return POLLIN | POLLHUP;
            }
            arrive(e.bytes);
            if (waiting() > 0) return POLLIN;
        }
        return 0;
    }
    QByteArray read_fd(int max) override {
        if (waiting() == 0) {
            if (gone_) raise_io_error("recv", ECONNRESET);
            return {};
        }
        const QByteArray out = arrived_.mid(head_, max);
        head_ += out.size();
        // Read bytes are dropped in bulk: removing each small read from the front of a large
        // flood would cost time in proportion to the flood's size for every read.
        if (head_ > (1 << 16) && 2 * head_ > arrived_.size()) {
            arrived_.remove(0, head_);
            head_ = 0;
        }
        return out;
    }
    int fd_bytes_waiting() override { return waiting(); }
    [[noreturn]] void raise_io_error(const char*, int) override {
        if (serial_) throw USBError(QStringLiteral("Device disconnected"));
        throw NetworkError(
            QStringLiteral("An existing connection was forcibly closed by the remote host"));
    }

private:
    struct Event {
        enum Kind { Piece, Silence, Gone } kind;
        QByteArray bytes;
    };
    int waiting() const { return arrived_.size() - head_; }
    void arrive(const QByteArray& bytes) {
        arrived_ += bytes;
        stream_ += bytes;
    }

    const bool serial_;
    std::deque<Event> queue_;
    QByteArray arrived_;  // from head_ on: arrived and not yet read
    int head_ = 0;
    QByteArray stream_;
    int write_mark_ = 0;
    bool listening_ = false;
    bool gone_ = false;
    long waits_ = 0;
};

}  // namespace fuzz
