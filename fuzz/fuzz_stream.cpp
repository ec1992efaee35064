// How the device link assembles replies from a byte stream: the flush before an exchange, a
// text reply (serial lines or TCP bursts) and a binary block, over a scripted link that hands
// the bytes over in pieces of the input's choosing, with silences and a peer that goes away.
//
// Input: a mode byte (bit 0: serial link), then records, each a tag byte (its low 3 bits) and
// its operands:
//   0 stale L bytes    L bytes already waiting before the next exchange
//   1 piece L bytes    L bytes that arrive at one wait of the next exchange
//   2 silence          a wait that ends without input (a time-out)
//   3 gone             the peer goes away
//   4 flood b k        (k % 40 + 1) * 8 KiB of byte b in one piece (tag bit 3: ends in CR LF);
//                      past 1 MiB of floods in one input, 8 KiB each
//   5 header lo hi     a binary block header announcing lo + 256 * hi bytes
//   6, 7 exchange op   op % 4: 0 flush, send, recv (chunk 16 * (op / 4), 256 when 0); 1 ask_bin;
//                      2 ask; 3 a flush that listens for 50 ms
// After an exchange, what it left queued has arrived by the next one.
//
// Properties: what a flush discards and what recv returns are, byte for byte, the stream in
// order (nothing lost, nothing twice) and a flush leaves nothing waiting, so the reply read
// after it starts at the first byte that came after the command; a binary block has exactly
// the length its header announces and is the bytes that followed the header; no text reply
// passes the cap; the device is out of step after an overrun (or when it was and the link
// failed before a flush saw the line quiet), in step after every exchange that succeeds.
#include "core/link/juvdevice.h"
#include "fuzz_scripted_link.h"
#include "fuzz_support.h"

namespace {

constexpr int kMaxExchanges = 64;
constexpr int kRawChunkMargin = 8192;
// Floods cost time in proportion to their size: enough for a few replies past the cap.
constexpr int kMaxFloodBytes = 1 << 20;

class Run {
public:
    Run(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    void play() {
        const bool serial = next() & 1;
        auto owned = std::make_unique<fuzz::ScriptedLink>(serial);
        link_ = owned.get();
        JUVDevice device(std::move(owned),
                         serial ? QStringLiteral("COM7") : QStringLiteral("fuzz:7802"), serial);
        dev_ = &device;
        int exchanges = 0;
        while (at_ < size_ && exchanges < kMaxExchanges) {
            const uint8_t tag = next();
            switch (tag & 7) {
                case 0:
                    link_->arrive_now(take(next()));
                    break;
                case 1:
                    link_->queue_piece(take(next()));
                    break;
                case 2:
                    link_->queue_silence();
                    break;
                case 3:
                    link_->queue_gone();
                    break;
                case 4: {
                    const uint8_t byte = next();
                    const uint8_t k = next();
                    link_->queue_piece(flood(byte, k, tag & 8));
                    break;
                }
                case 5: {
                    const uint8_t lo = next();
                    const uint8_t hi = next();
                    link_->queue_piece(header(lo | hi << 8));
                    break;
                }
                default:
                    exchange(next());
                    link_->settle();
                    ++exchanges;
            }
        }
    }

private:
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    QByteArray take(size_t n) {
        n = std::min(n, size_ - at_);
        const QByteArray out(reinterpret_cast<const char*>(data_ + at_), static_cast<int>(n));
        at_ += n;
        return out;
    }
    QByteArray flood(uint8_t byte, uint8_t k, bool line_end) {
        const int size = flooded_ < kMaxFloodBytes ? (k % 40 + 1) * 8192 : 8192;
        flooded_ += size;
        QByteArray out(size, static_cast<char>(byte));
        if (line_end) out.replace(out.size() - 2, 2, "\r\n");
        return out;
    }
    static QByteArray header(quint32 length) {
        QByteArray out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (8 * i));
        return out;
    }

    void exchange(uint8_t op) {
        // An exchange leaves the device out of step after an overrun: when it ends in the
        // overrun, and when a later failure of the link (the peer gone) ends it first. Without
        // more than a reply's cap of input, only a device already out of step stays so.
        const bool was_out_of_step = dev_->out_of_step();
        const int unread_before = link_->stream().size() - link_->bytes_waiting();
        try {
            switch (op % 4) {
                case 0: {
                    flush(0);
                    dev_->send(QStringLiteral("SLAVE,STATUS"));
                    // Chunks of a few bytes would make a flood cost a loop turn per byte.
                    const int chunk = op / 4 ? 16 * (op / 4) : 256;
                    check_text(dev_->recv(chunk).bytes());
                    break;
                }
                case 1:
                    check_block(dev_->ask_bin(QStringLiteral("SLAVE,SCAN")));
                    break;
                case 2:
                    (void)dev_->ask(QStringLiteral("TEMP"));
                    in_step_ = false;  // the reply comes back trimmed: no byte count to follow
                    break;
                default:
                    link_->listen();
                    flush(0.05);
            }
            if (dev_->out_of_step()) abort();
        } catch (const ReplyOverrun&) {
            if (!dev_->out_of_step()) abort();
            in_step_ = false;
        } catch (const std::runtime_error& e) {
            // DeviceError, NetworkError or USBError: the link's own failures.
            if (!dynamic_cast<const DeviceError*>(&e) && !dynamic_cast<const NetworkError*>(&e) &&
                !dynamic_cast<const USBError*>(&e))
                throw;
            // Bytes handed back to the link are fewer than a chunk: within the margin.
            const bool could_overrun =
                link_->stream().size() - unread_before + kRawChunkMargin > MAX_TEXT_REPLY;
            if (dev_->out_of_step() && !was_out_of_step && !could_overrun) abort();
            in_step_ = false;
        }
    }

    // A flush that returns has read everything there was: the discarded bytes are the stream
    // from where the last exchange stopped reading (within one reply's cap).
    void flush(double wait) {
        const QByteArray discarded = dev_->flush(wait);
        if (link_->bytes_waiting() != 0) abort();
        const QByteArray expected = link_->stream().mid(read_);
        if (in_step_ && expected.size() <= MAX_TEXT_REPLY && discarded != expected) abort();
        read_ = link_->stream().size();
        in_step_ = true;
    }

    // The reply starts with the first byte after the command and holds the stream in order.
    void check_text(const QByteArray& reply) {
        if (reply.isEmpty() || reply.size() > MAX_TEXT_REPLY) abort();
        if (link_->write_mark() != read_) abort();
        if (reply != link_->stream().mid(read_, reply.size())) abort();
        read_ += reply.size();
    }

    // The block follows its header in the stream and has the announced length.
    void check_block(const QByteArray& payload) {
        const int mark = link_->write_mark();
        const QByteArray head = link_->stream().mid(mark, 4);
        const auto length = binary_block_length(head);
        if (!length || payload.size() != static_cast<qint64>(*length)) abort();
        if (payload != link_->stream().mid(mark + 4, payload.size())) abort();
        read_ = mark + 4 + payload.size();
        in_step_ = true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    fuzz::ScriptedLink* link_ = nullptr;
    JUVDevice* dev_ = nullptr;
    int flooded_ = 0;
    int read_ = 0;         // how much of the stream the device has handed out
    bool in_step_ = true;  // false after a failed exchange, whose bytes are gone
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    Run(data, size).play();
    return 0;
}
