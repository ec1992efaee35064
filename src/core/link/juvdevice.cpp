#include "core/link/juvdevice.h"

#include <QRegularExpression>
#include <chrono>
#include <cmath>

#include "core/link/serial_link.h"
#include "core/link/tcp_link.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.juvdevice");
    return l;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const QByteArray kCrLf = QByteArrayLiteral("\r\n");
// Quiet time after which a TCP reply that does not end in CR LF counts as complete, and after
// which the rest of an overlong reply counts as gone.
constexpr double kTcpQuietTime = 0.1;
// Largest raw read at once.
constexpr int kRawChunk = 8192;
// The whole duration of one text reply as a multiple of the link time-out (each silence
// within it is bounded by the time-out itself); its size is bounded by MAX_TEXT_REPLY.
constexpr double kReplyTimeFactor = 5.0;
// Input that keeps coming for a whole time-out before an exchange is no stale reply but a peer
// that does not stop: the exchange fails rather than send its command into that stream.
constexpr double kFlushTimeFactor = 1.0;
// How long the rest of an overrun reply may go on arriving before the next exchange.
constexpr double kOverrunGrace = 0.15;
// Sent data is logged only below this size, so uploads do not flood the log; discarded input
// is logged up to this many bytes.
constexpr int kLogSendLimit = 256;
constexpr int kLogFlushLimit = 1024;

QString not_connected() { return QStringLiteral("Not connected"); }

ReplyOverrun overrun() {
    return ReplyOverrun(QStringLiteral("Reply longer than %1 bytes").arg(MAX_TEXT_REPLY));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and the link

JUVDevice::JUVDevice(const QString& address, std::optional<int> port, double timeout,
                     const QString& min_version, bool check) {
    const DeviceAddress parsed = parse_device_address(address, port);
    connection_ = parsed.connection;
    is_usb_ = parsed.is_usb;
    try {
        reconnect(timeout, check);
        if (!min_version.isEmpty()) {
            const QString uc = versions().value(QStringLiteral("UC"));
            if (!check_version(min_version, uc))
                throw AssertionError(
                    QStringLiteral("Unsupported firmware version; Please update to v%1 or newer")
                        .arg(min_version));
        }
    } catch (...) {
        close();
        throw;
    }
}

JUVDevice::JUVDevice(std::unique_ptr<Link> link, const QString& connection, bool is_usb)
    : connection_(connection), is_usb_(is_usb), link_(std::move(link)) {
    if (link_) timeout_.store(link_->timeout());
}

JUVDevice::~JUVDevice() { close(); }

QString JUVDevice::to_string() const { return QStringLiteral("JUVDevice(\"%1\")").arg(connection_); }

std::shared_ptr<Link> JUVDevice::link_or_throw() const {
    std::lock_guard<std::mutex> guard(link_guard_);
    if (!link_) throw AssertionError(not_connected());
    return link_;
}

bool JUVDevice::connected() const {
    std::lock_guard<std::mutex> guard(link_guard_);
    return link_ != nullptr;
}

void JUVDevice::close() {
    std::shared_ptr<Link> old;
    {
        std::lock_guard<std::mutex> guard(link_guard_);
        old.swap(link_);
    }
    // Wakes an exchange that is waiting on the link in another thread; the descriptor is
    // released when that exchange lets go of its reference.
    if (old) old->interrupt();
}

void JUVDevice::reconnect(std::optional<double> timeout_arg, bool check) {
    close();
    // Without a new time-out the link keeps the one it had (a caller's set_timeout included).
    if (timeout_arg) timeout_.store(*timeout_arg);
    const double timeout = timeout_.load();
    {
        std::lock_guard<std::mutex> exchange(lock_);
        // Nothing of an overrun reply can reach a new link.
        out_of_step_.store(false);
        if (is_usb_) {
            auto link = std::make_shared<SerialLink>(connection_, timeout);
            std::lock_guard<std::mutex> guard(link_guard_);
            link_ = link;
        } else {
            auto link = std::make_shared<TcpLink>(timeout);
            {
                // The socket counts as the link even when the connect fails: exchanges then
                // fail with network errors until a later reconnect succeeds.
                std::lock_guard<std::mutex> guard(link_guard_);
                link_ = link;
            }
            const auto [host, port] = split_host_port(connection_);
            link->connect_to(host, port);
        }
    }
    if (!check) return;
    try {
        info(true);
    } catch (const std::exception& e) {
        juvlog::error(logger(), error_text(e));
        throw error(QStringLiteral("Device did not respond to query"), QStringLiteral("info"));
    }
}

double JUVDevice::get_timeout() { return link_or_throw()->timeout(); }

double JUVDevice::set_timeout(std::optional<double> timeout) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    const double old = link->timeout();
    if (timeout) {
        link->set_timeout(*timeout);
        timeout_.store(*timeout);
    }
    return old;
}

DeviceError JUVDevice::error(const QString& resp, const std::optional<QString>& query) const {
    return DeviceError(resp, query, connection_);
}

// ---------------------------------------------------------------------------------------------
// Raw sending and receiving (callers hold the exchange mutex)

qint64 JUVDevice::send_raw_locked(Link& link, const QByteArray& data) {
    if (data.size() < kLogSendLimit && logger().isEnabledFor(juvlog::DEVICE_LOG_LEVEL))
        juvlog::device(logger(), QStringLiteral(">>") + escaped(data));
    return link.write(data);
}

void JUVDevice::send_locked(Link& link, const QByteArray& data) {
    send_raw_locked(link, data.endsWith(kCrLf) ? data : data + kCrLf);
}

Reply JUVDevice::recv_locked(Link& link, int chunk) {
    try {
        return recv_reply_locked(link, chunk);
    } catch (const ReplyOverrun&) {
        out_of_step_.store(true);
        throw;
    }
}

Reply JUVDevice::recv_reply_locked(Link& link, int chunk) {
    // A peer that never stops sending must not hold the exchange for ever: the whole reply is
    // bounded in time and size, generously, while each wait for more data is the time-out.
    const auto start = Clock::now();
    const double limit = kReplyTimeFactor * link.timeout();
    QByteArray data;
    auto check_bounds = [&](const auto& make_error) {
        if (data.size() > MAX_TEXT_REPLY) throw overrun();
        if (seconds_since(start) > limit) throw make_error();
    };
    if (is_usb_) {
        auto timed_out = [] { return DeviceError(QStringLiteral("timed out")); };
        // One line: bytes up to and including a line feed, or `chunk` bytes, as long as no
        // silence lasts the time-out. Bytes past the line feed stay in the link.
        bool line_cut = false;  // the last line ended at the chunk size, not at a line feed
        auto read_line = [&] {
            QByteArray line;
            line_cut = false;
            while (line.size() < chunk && link.wait_readable(-1)) {
                const QByteArray got = link.read_now(chunk - line.size());
                const int lf = got.indexOf('\n');
                if (lf >= 0) {
                    link.unread(got.mid(lf + 1));
                    line += got.left(lf + 1);
                    break;
                }
                line += got;
                line_cut = line.size() >= chunk;
                if (data.size() + line.size() > MAX_TEXT_REPLY) throw overrun();
                if (seconds_since(start) > limit) throw timed_out();
            }
            return line;
        };
        data = read_line();
        if (data.isEmpty()) throw timed_out();
        // Further lines while input is already waiting, and the rest of a line that was cut
        // at the chunk size.
        while (line_cut || link.bytes_waiting() > 0) {
            const QByteArray more = read_line();
            if (more.isEmpty()) break;
            data += more;
            check_bounds(timed_out);
        }
    } else {
        auto timed_out = [] { return NetworkError(QStringLiteral("timed out")); };
        std::optional<QByteArray> first = link.read_within_timeout(chunk);
        if (!first) throw timed_out();
        data = std::move(*first);
        // A read that returned less than asked for emptied the socket.
        bool drained = data.size() < chunk;
        for (;;) {
            bool more_waiting;
            if (data.endsWith(kCrLf)) {
                more_waiting = !drained && link.bytes_waiting() > 0;
            } else {
                link.ack_now();
                more_waiting = link.wait_readable(kTcpQuietTime);
            }
            if (!more_waiting) break;
            try {
                const QByteArray got = link.read_now(chunk);
                drained = got.size() < chunk;
                data += got;
            } catch (const NetworkError&) {
                // The peer went away after its reply: hand the reply over; the next
                // exchange meets the failure.
                if (!data.isEmpty()) break;
                throw;
            }
            check_bounds(timed_out);
        }
    }
    if (logger().isEnabledFor(juvlog::DEVICE_LOG_LEVEL))
        juvlog::device(logger(), QStringLiteral("<< %1 = %2").arg(data.size()).arg(escaped(data)));
    return Reply::decode(data);
}

QByteArray JUVDevice::recv_raw_locked(Link& link, qint64 n) {
    QByteArray data;
    if (n <= 0) return data;
    // Memory grows with what arrives, never with what a header promises: the first read
    // becomes the buffer and later ones are appended.
    const auto deadline = Clock::now() + std::chrono::duration<double>(link.timeout());
    bool first = true;
    while (data.size() < n) {
        const int want = static_cast<int>(std::min<qint64>(n - data.size(), kRawChunk));
        QByteArray got;
        if (first) {
            // The block comes after the command: wait for it with the link time-out, which
            // ends with the deadline just taken.
            first = false;
            std::optional<QByteArray> start = link.read_within_timeout(want);
            if (!start) throw DeviceError(QStringLiteral("timed out"));
            got = std::move(*start);
        } else {
            // The rest of a block usually waits already: on a socket, read before waiting (a
            // serial port reads nothing as a lost device, so it waits first).
            if (!is_usb_) got = link.read_now(want);
            if (got.isEmpty()) {
                const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
                // A wait that ends without input has used up the time left: no second look at
                // the clock, which a link that answers at once would turn into a spin until the
                // deadline.
                if (left <= 0 || !link.wait_readable(left)) throw DeviceError(QStringLiteral("timed out"));
                got = link.read_now(want);
            }
        }
        if (data.isEmpty())
            data = std::move(got);  // the usual whole block in one read: no copy
        else
            data += got;
        if (data.size() < n) link.ack_now();
        if (Clock::now() >= deadline) throw DeviceError(QStringLiteral("timed out"));
    }
    if (logger().isEnabledFor(juvlog::DEVICE_LOG_LEVEL))
        juvlog::device(logger(), QStringLiteral("<< RECV_RAW got %1").arg(data.size()));
    if (logger().isEnabledFor(juvlog::BINARY_LOG_LEVEL)) juvlog::binary(logger(), escaped(data));
    return data;
}

QByteArray JUVDevice::flush_locked(Link& link, double wait, int chunk) {
    QByteArray discarded;
    qint64 discarded_bytes = 0;
    // Without a wait, counting the waiting bytes is enough and cheaper than polling; a peer
    // that has gone away shows up in the exchange's own read.
    auto waiting = [&] { return wait <= 0 ? link.bytes_waiting() > 0 : link.wait_readable(wait); };
    // After an overrun the rest of that reply may still be on its way: discard until the line
    // has been quiet for a moment, not merely until nothing waits; a rest that goes on longer
    // than a moment means the peer is still not done, and the exchange fails at once.
    double limit = kFlushTimeFactor * link.timeout() + wait;
    if (out_of_step_.load()) {
        wait = std::max(wait, kTcpQuietTime);
        limit = std::min(limit, kOverrunGrace + wait);
    }
    const auto start = Clock::now();
    bool endless = false;
    while (waiting()) {
        if (seconds_since(start) > limit) {
            endless = true;
            break;
        }
        QByteArray got;
        try {
            // Discarded input needs no small pieces: large reads drain a flood sooner.
            got = recv_locked(link, std::max(chunk, kRawChunk)).bytes();
        } catch (const DeviceError&) {
            // A burst longer than one reply may hold (or an overrun, whose bytes are gone):
            // keep discarding within the bound.
        } catch (const NetworkError& e) {
            if (e.what() != std::string("timed out")) throw;
        }
        discarded_bytes += got.size();
        // What is handed back stays within one reply's cap, whatever the peer sends.
        discarded += got.left(MAX_TEXT_REPLY - discarded.size());
    }
    if (discarded_bytes > 0 && logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL))
        juvlog::debug(logger(), QStringLiteral("Flushed %1 bytes ").arg(discarded_bytes) +
                                    escaped(discarded.left(kLogFlushLimit)));
    out_of_step_.store(endless);
    if (endless) throw ReplyOverrun(QStringLiteral("The device does not stop sending"));
    return discarded;
}

// ---------------------------------------------------------------------------------------------
// Public single steps

void JUVDevice::send(const QString& command) { send(command.toUtf8()); }

void JUVDevice::send(const QByteArray& command) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    send_locked(*link, command);
}

Reply JUVDevice::recv(int chunk) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    return recv_locked(*link, chunk);
}

qint64 JUVDevice::send_raw(const QByteArray& data) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    return send_raw_locked(*link, data);
}

QByteArray JUVDevice::recv_raw(qint64 n) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    return recv_raw_locked(*link, n);
}

QByteArray JUVDevice::flush(double wait, int chunk) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    return flush_locked(*link, wait, chunk);
}

bool JUVDevice::has_data(double wait) {
    auto link = link_or_throw();
    if (!is_usb_) return link->wait_readable(wait);
    try {
        if (link->bytes_waiting() > 0) return true;
        if (wait <= 0) return false;
        link->wait_readable(wait);
        return link->bytes_waiting() > 0;
    } catch (const USBError&) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Exchanges

Reply JUVDevice::ask(const QString& command) {
    Reply reply;
    {
        auto link = link_or_throw();
        std::lock_guard<std::mutex> exchange(lock_);
        flush_locked(*link, 0, 256);
        send_locked(*link, command.toUtf8());
        reply = recv_locked(*link, 256);
    }
    if (!reply.is_text()) return Reply::from_bytes(reply.bytes().trimmed());
    const QString text = reply.text().trimmed();
    if (text.startsWith(QLatin1String("ERR:"))) throw error(text.mid(4).trimmed(), command);
    return Reply::from_text(text);
}

Reply JUVDevice::cmd(const QString& command) {
    Reply reply = ask(command);
    if (!reply.is_text() || reply.text().startsWith(QLatin1String("OK"))) return reply;
    throw error(reply.text(), command);
}

TextDict JUVDevice::ask_dict(const QString& command) {
    const Reply reply = ask(command);
    if (!reply.is_text()) throw error(QStringLiteral("Not a dictionary"), command);
    return parse_dict(reply.text(), command, connection_);
}

QByteArray JUVDevice::ask_bin(const QString& command) {
    auto link = link_or_throw();
    std::lock_guard<std::mutex> exchange(lock_);
    flush_locked(*link, 0, 256);
    send_locked(*link, command.toUtf8());
    const QByteArray header = recv_raw_locked(*link, 4);
    std::optional<quint32> length;
    try {
        length = binary_block_length(header, command, connection_);
    } catch (const ReplyOverrun&) {
        out_of_step_.store(true);  // what follows such a header is no block of ours
        throw;
    }
    if (!length) {
        const Reply rest = recv_locked(*link, 256);
        throw error(QString::fromUtf8(rest.bytes()).trimmed(), command);
    }
    return recv_raw_locked(*link, *length);
}

double JUVDevice::ask_val(const QString& command, const QString& unit, NumberType type) {
    const Reply reply = ask(command);
    if (!reply.is_text())
        throw ValueError(
            QStringLiteral("could not convert to a number: %1").arg(clipped(reply.display())));
    return convert_measurement(reply.text(), unit, QString(), type);
}

// ---------------------------------------------------------------------------------------------
// Identity

QStringList JUVDevice::info(bool query) {
    {
        std::lock_guard<std::mutex> guard(cache_guard_);
        if (info_cache_ && !query) return *info_cache_;
    }
    const Reply reply = ask(QStringLiteral("info"));
    // Only an identity line is kept: a stale reply of another exchange, left in the link,
    // must never become the unit's identity.
    if (!reply.is_text() || !is_identity_line(reply.text()))
        throw error(QStringLiteral("Invalid info reply ") + reply.display(), QStringLiteral("info"));
    const QStringList fields = split_identity_line(reply.text());
    std::lock_guard<std::mutex> guard(cache_guard_);
    info_cache_ = fields;
    return fields;
}

DeviceInfo JUVDevice::info_dict(bool query) {
    {
        std::lock_guard<std::mutex> guard(cache_guard_);
        if (info_map_) return *info_map_;
    }
    const DeviceInfo parsed = parse_info(info(query));
    std::lock_guard<std::mutex> guard(cache_guard_);
    if (!info_map_) info_map_ = parsed;
    return *info_map_;
}

DeviceInfo JUVDevice::dev_info() { return info_dict(true); }

TextDict JUVDevice::versions() {
    const Reply reply = ask(QStringLiteral("version"));
    if (!reply.is_text()) throw error(QStringLiteral("Invalid version reply ") + reply.display(), QStringLiteral("ver"));
    return parse_version_list(reply.text(), connection_);
}

// ---------------------------------------------------------------------------------------------
// Module functions

DeviceAddress parse_device_address(const QString& address, std::optional<int> port) {
    if (address.isEmpty()) throw AssertionError(QStringLiteral("No address specified"));
    DeviceAddress parsed;
    QString addr = address;
    if (addr.startsWith(QLatin1String("COM")) || addr == QLatin1String("USB") ||
        addr.startsWith(QLatin1String("/dev/"))) {
        if (port) addr = QStringLiteral("COM%1").arg(*port);
        addr = addr.section(QLatin1Char(' '), 0, 0);
        parsed.is_usb = true;
    } else {
        if (!addr.contains(QLatin1Char(':')))
            addr += QStringLiteral(":%1").arg(port.value_or(DEFAULT_TCP_PORT));
        parsed.is_usb = false;
    }
    parsed.connection = addr;
    return parsed;
}

std::pair<QString, quint16> split_host_port(const QString& connection) {
    const int colon = connection.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int port = connection.mid(colon + 1).toInt(&ok);
    if (!ok || port <= 0 || port > 65535)
        throw NetworkError(QStringLiteral("Invalid port in address %1").arg(connection));
    return {connection.left(colon), static_cast<quint16>(port)};
}

std::optional<quint32> binary_block_length(const QByteArray& header, const QString& command,
                                           const std::optional<QString>& dev) {
    if (header.size() != 4)
        throw DeviceError(QStringLiteral("Binary reply header of %1 bytes").arg(header.size()), command, dev);
    if (header == "ERR:") return std::nullopt;
    const auto* b = reinterpret_cast<const uchar*>(header.constData());
    const quint32 length = quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
    // The header is the peer's word only: a corrupt or misread one must not size our memory.
    if (length > MAX_BINARY_REPLY)
        throw ReplyOverrun(QStringLiteral("Binary reply length %1 exceeds the limit of %2 bytes")
                               .arg(length)
                               .arg(MAX_BINARY_REPLY),
                           command, dev);
    return length;
}

QStringList split_identity_line(const QString& reply) {
    // Cut at the first three blanks: the last field (name and serial) may hold blanks.
    QStringList fields;
    QString rest = reply;
    for (int i = 0; i < 3; ++i) {
        const int blank = rest.indexOf(QLatin1Char(' '));
        if (blank < 0) break;
        fields << rest.left(blank);
        rest = rest.mid(blank + 1);
    }
    fields << rest;
    while (fields.size() < 4) fields << QString();
    fields[3] = fields[3].trimmed();
    return fields;
}

TextDict parse_version_list(const QString& text, const std::optional<QString>& dev) {
    auto fail = [&](const QString& why) { return DeviceError(why, QStringLiteral("ver"), dev); };
    if (text == QLatin1String("Command not defined")) throw fail(QStringLiteral("Incompatible firmware"));
    TextDict result;
    if (!text.contains(QLatin1Char(':'))) {
        result.insert(QStringLiteral("UC"), text);
        return result;
    }
    const QChar sep = text.contains(QLatin1Char(',')) ? QLatin1Char(',') : QLatin1Char('\n');
    for (const QString& raw : text.split(sep)) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty() || entry.startsWith(QLatin1String("OK"))) continue;
        const QStringList parts = entry.split(QLatin1Char(':'));
        if (parts.size() != 2) throw fail(QStringLiteral("Invalid version entry: ") + entry);
        QString value = parts[1].trimmed();
        if (value.contains(QLatin1Char(' '))) {
            // Cut from the right at the last two blanks and keep the second piece.
            const int last = value.lastIndexOf(QLatin1Char(' '));
            const int before = value.lastIndexOf(QLatin1Char(' '), last - 1);
            value = before < 0 ? value.mid(last + 1) : value.mid(before + 1, last - before - 1);
            value = value.trimmed();
        }
        result.insert(parts[0].trimmed(), value);
    }
    return result;
}

bool is_identity_line(const QString& reply) {
    // Device type, board field (usually code "-" model "-" revision, but older units give the
    // code alone), firmware version, then name and serial number: a letter and word characters,
    // a blank, a field, a blank, a field, then a blank or the end; the two fields hold no ":"
    // or ",", so dictionaries and values, the usual stale replies, never pass. Read in one
    // pass: a long reply must not cost more than one look at each character.
    const auto letter = [](QChar c) {
        return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
    };
    const auto word = [&](QChar c) {
        return letter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_');
    };
    const int n = reply.size();
    const auto field_end = [&](int from) {
        int j = from;
        while (j < n && reply.at(j) != QLatin1Char(' ') && reply.at(j) != QLatin1Char(':') &&
               reply.at(j) != QLatin1Char(','))
            ++j;
        return j;
    };
    if (n == 0 || !letter(reply.at(0))) return false;
    int i = 1;
    while (i < n && word(reply.at(i))) ++i;
    if (i == n || reply.at(i) != QLatin1Char(' ')) return false;
    const int board_end = field_end(i + 1);
    if (board_end == i + 1 || board_end == n || reply.at(board_end) != QLatin1Char(' ')) return false;
    const int version_end = field_end(board_end + 1);
    if (version_end == board_end + 1) return false;
    return version_end == n || reply.at(version_end) == QLatin1Char(' ');
}

DeviceInfo parse_info(const QStringList& fields) {
    DeviceInfo d;
    d.type = fields.value(0);
    const QString board = fields.value(1);
    d.ver = fields.value(2);
    const QString last = fields.value(3);
    const int blank = last.lastIndexOf(QLatin1Char(' '));
    d.serial = blank < 0 ? last : last.mid(blank + 1);
    d.name = blank < 0 ? last : last.left(blank);
    const int dash = board.indexOf(QLatin1Char('-'));
    if (dash < 0) throw ValueError(QStringLiteral("Invalid board field: ") + board);
    d.code = board.left(dash);
    const QString remainder = board.mid(dash + 1);
    QString rev_text = remainder;
    const int last_dash = remainder.lastIndexOf(QLatin1Char('-'));
    if (last_dash >= 0) {
        d.model = remainder.left(last_dash);
        rev_text = remainder.mid(last_dash + 1);
    }
    static const QRegularExpression trailing_digits(QStringLiteral("(\\d+)$"));
    const auto m = trailing_digits.match(rev_text);
    d.rev = m.hasMatch() ? m.captured(1).toInt() : 0;
    d.iap = d.ver.contains(QLatin1String("IAP"));
    return d;
}

TextDict parse_dict(QString reply, const QString& command, const std::optional<QString>& dev) {
    auto fail = [&] { return DeviceError(QStringLiteral("Not a dictionary"), command, dev); };
    if (reply.startsWith(QLatin1String("OK"))) reply = reply.mid(3).trimmed();
    if (!reply.contains(QLatin1Char(':'))) throw fail();
    const QChar sep = reply.contains(QLatin1Char(',')) ? QLatin1Char(',') : QLatin1Char('\n');
    const QStringList pieces = reply.split(QLatin1Char(':'));
    TextDict dict;
    QString key = pieces.first();
    for (int i = 1; i < pieces.size() - 1; ++i) {
        const int cut = pieces[i].lastIndexOf(sep);
        if (cut < 0) throw fail();
        dict.insert(key.trimmed(), pieces[i].left(cut).trimmed());
        key = pieces[i].mid(cut + 1);
    }
    const QString& last = pieces.last();
    const int cut = last.lastIndexOf(sep);
    dict.insert(key.trimmed(), (cut < 0 ? last : last.left(cut)).trimmed());
    return dict;
}

bool check_version(const QString& required, const QString& tested) {
    const QStringList a = required.split(QLatin1Char('.'));
    const QStringList b = tested.split(QLatin1Char('.'));
    auto number = [](const QString& field) {
        static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
        if (!decimal.match(field).hasMatch())
            throw ValueError(QStringLiteral("invalid version field: '%1'").arg(field));
        return field.trimmed().toLongLong();
    };
    for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
        const qint64 want = number(a[i]);
        const qint64 have = number(b[i]);
        if (want != have) return have > want;
    }
    return true;
}

namespace {

int si_exponent(QString& unit) {
    static const QHash<QChar, int> prefixes = {
        {QLatin1Char('T'), 12}, {QLatin1Char('G'), 9},   {QLatin1Char('M'), 6},
        {QLatin1Char('k'), 3},  {QLatin1Char('m'), -3},  {QLatin1Char('u'), -6},
        {QLatin1Char('n'), -9}, {QLatin1Char('p'), -12}, {QLatin1Char('f'), -15}};
    if (unit.size() > 1 && prefixes.contains(unit.at(0))) {
        const int exp = prefixes.value(unit.at(0));
        unit.remove(0, 1);
        return exp;
    }
    return 0;
}

double scaled(double number, QString in_unit, QString out_unit) {
    if (out_unit.isEmpty() || in_unit == out_unit) return number;
    const int in_exp = si_exponent(in_unit);
    const int out_exp = si_exponent(out_unit);
    if (in_unit != out_unit) throw AssertionError(QStringLiteral("Units mismatch"));
    return number * std::pow(10.0, in_exp - out_exp);
}

}  // namespace

double convert_measurement(const QString& value, const QString& out_unit,
                           const QString& default_unit, NumberType type) {
    // The part before the first comma, cut at blanks: the number, then the unit. Read in
    // place: every polled value passes here.
    const QStringRef head = value.leftRef(value.indexOf(QLatin1Char(',')));
    const int blank = head.indexOf(QLatin1Char(' '));
    const QStringRef number_text = blank < 0 ? head : head.left(blank);
    const QStringRef number_trimmed = number_text.trimmed();
    bool ok = false;
    const double number = type == NumberType::Int ? double(number_trimmed.toLongLong(&ok, 10))
                                                  : number_trimmed.toDouble(&ok);
    if (!ok || number_trimmed.isEmpty())
        throw ValueError(
            QStringLiteral("could not convert string to %1: '%2'")
                .arg(type == NumberType::Int ? QStringLiteral("int") : QStringLiteral("float"),
                     clipped(number_text.toString())));
    if (blank < 0) return scaled(number, default_unit, out_unit);
    const int unit_end = head.indexOf(QLatin1Char(' '), blank + 1);
    const QStringRef in_unit = head.mid(blank + 1, unit_end < 0 ? -1 : unit_end - blank - 1);
    return scaled(number, in_unit.toString(), out_unit);
}

double convert_measurement(double value, const QString& out_unit, const QString& default_unit) {
    return scaled(value, default_unit, out_unit);
}

bool is_link_failure(const std::exception& error) {
    const QString text = error_text(error);
    return dynamic_cast<const USBError*>(&error) != nullptr ||
           dynamic_cast<const ReplyOverrun*>(&error) != nullptr ||
           text.contains(QLatin1String("Not connected")) ||
           text.contains(QLatin1String("timed out")) || closed_by_peer(error);
}

bool reconnectException(const std::exception& error, JUVDevice& device) {
    if (!is_link_failure(error)) return false;
    try {
        device.reconnect();
    } catch (const std::exception& e) {
        juvlog::exception(logger(),
                          QStringLiteral("An exception occurred while attempting to reconnnect to device"), e);
    }
    return true;
}
