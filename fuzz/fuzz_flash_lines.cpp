// What a flash unit says during an upload, read as the updater reads it: the first two bytes
// are the image size (little-endian), the rest is the unit's text. The whole text is taken as
// one erase reply and as one reply to CRC; split at line feeds (the last, unfinished piece
// dropped) its lines are the transfer's. Each verdict is checked against the exact formats,
// written here as patterns.
#include <QRegularExpression>

#include "core/firmware/flash_lines.h"
#include "fuzz_support.h"

using namespace fwupd;

namespace {

// The number a pattern has already shown to be digits only; nothing past `max`.
std::optional<quint64> digits_value(const QString& digits, int base, quint64 max) {
    bool ok = false;
    const quint64 v = digits.toULongLong(&ok, base);
    if (!ok || v > max) return std::nullopt;
    return v;
}

std::optional<uint32_t> expected_crc_number(const QString& token, bool hex_only) {
    static const QRegularExpression hex(QStringLiteral("^0[xX]([0-9A-Fa-f]+)$"));
    static const QRegularExpression bare_hex(QStringLiteral("^([0-9A-Fa-f]+)$"));
    static const QRegularExpression decimal(QStringLiteral("^([0-9]+)$"));
    std::optional<quint64> v;
    if (const auto m = hex.match(token); m.hasMatch())
        v = digits_value(m.captured(1), 16, 0xffffffffu);
    else if (const auto m2 = (hex_only ? bare_hex : decimal).match(token); m2.hasMatch())
        v = digits_value(m2.captured(1), hex_only ? 16 : 10, 0xffffffffu);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

void check_transfer_line(const QString& line, qint64 total) {
    const TransferReport r = read_transfer_line(line, total);
    const bool names_error = line.contains(QLatin1String("ERR"));
    // An error anywhere fails the line, a completion line included.
    if (names_error != (r.kind == TransferReport::Failed)) abort();
    if (r.kind == TransferReport::Complete &&
        !line.contains(QLatin1String("FLASH UPLOAD COMPLETE")))
        abort();
    static const QRegularExpression count(QStringLiteral("^([0-9]+)$"));
    const int comma = line.lastIndexOf(QLatin1Char(','));
    const auto m = count.match(line.mid(comma + 1).trimmed());
    const std::optional<quint64> expected =
        comma >= 0 && m.hasMatch() ? digits_value(m.captured(1), 10, static_cast<quint64>(total))
                                   : std::nullopt;
    if ((r.kind == TransferReport::Received) !=
        (expected.has_value() && !names_error &&
         !line.contains(QLatin1String("FLASH UPLOAD COMPLETE"))))
        abort();
    if (r.kind == TransferReport::Received && static_cast<quint64>(r.received) != *expected)
        abort();
    if (r.kind == TransferReport::Malformed && (comma < 0 || expected)) abort();

    // The checksum of a completion line: exactly "CRC=" and a C number, up to a blank.
    const int at = line.indexOf(QLatin1String("CRC="));
    const std::optional<uint32_t> want =
        at < 0 ? std::nullopt
               : expected_crc_number(line.mid(at + 4).section(QLatin1Char(' '), 0, 0), false);
    if (completion_crc(line) != want) abort();
}

void check_erase_reply(const QString& reply) {
    const EraseReport r = read_erase_report(reply);
    if (reply.contains(QLatin1String("ERR:")) != (r.kind == EraseReport::Failed)) abort();
    if (r.kind == EraseReport::Complete && !reply.contains(QLatin1String("FLASH ERASE COMPLETE")))
        abort();
    static const QRegularExpression count(QStringLiteral("^[0-9]+$"));
    if (r.kind == EraseReport::Countdown && (!count.match(reply).hasMatch() || r.remaining < 0))
        abort();
    if (r.kind == EraseReport::Failed && r.error.contains(QLatin1String("\r\n"))) abort();
}

void check_crc_reply(const QString& reply) {
    std::optional<uint32_t> want;
    if (reply == QLatin1String("Command not defined")) {
        want = 0;
    } else {
        const QString word =
            reply.startsWith(QLatin1String("OK")) ? reply.section(QLatin1Char(' '), -1) : reply;
        want = expected_crc_number(word, true);
    }
    if (crc_reply_value(reply) != want) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    if (size < 2) return 0;
    const qint64 total = data[0] | data[1] << 8;
    const QString text = QString::fromUtf8(fuzz::bytes(data + 2, size - 2));
    check_erase_reply(text.trimmed());
    check_crc_reply(text.trimmed());
    QStringList lines = text.split(QLatin1Char('\n'));
    lines.removeLast();
    for (const QString& line : lines) check_transfer_line(line.trimmed(), total);
    return 0;
}
