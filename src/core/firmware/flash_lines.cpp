/*
 * Classifies the text a unit sends during an upload and extracts its numbers, without touching the
 * link or keeping state. The erase wait, the transfer loop and the checksum query in fwupd.cpp
 * each act on one of these verdicts. All numbers pass through read_digits, whose limit makes the
 * later narrowing casts lossless.
 */
#include "core/firmware/flash_lines.h"

#include <algorithm>
#include <limits>

namespace fwupd {

namespace {

// Gives a value up to 15 whatever the base; read_digits refuses digits too large for its own.
// QChar::isDigit would also accept digits of other scripts.
int digit_value(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

bool has_hex_prefix(QStringView text) {
    return text.size() >= 2 && text[0] == QLatin1Char('0') &&
           (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X'));
}

}  // namespace

std::optional<quint64> read_digits(QStringView text, int base, quint64 max) {
    if (text.isEmpty()) return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        const int d = digit_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        // value * base + d > max, checked without overflowing.
        const auto digit = static_cast<quint64>(d);
        // With max 255 and base 10, after "25" a 5 passes (250 / 10 = 25), while a 6 is refused
        // (249 / 10 = 24).
        if (digit > max || value > (max - digit) / static_cast<quint64>(base)) return std::nullopt;
        value = value * static_cast<quint64>(base) + digit;
    }
    return value;
}

// Does not trim: a blank around the number makes the reply Other, so the caller strips it first.
EraseReport read_erase_report(const QString& reply) {
    EraseReport report;
    const int err = reply.indexOf(QLatin1String("ERR:"));
    if (err >= 0) {
        report.kind = EraseReport::Failed;
        report.error = reply.mid(err + 4);
        const int eol = report.error.indexOf(QLatin1String("\r\n"));
        if (eol >= 0) report.error.truncate(eol);
    } else if (reply.contains(QLatin1String("FLASH ERASE COMPLETE"))) {
        report.kind = EraseReport::Complete;
    } else if (const auto blocks = read_digits(reply, 10, std::numeric_limits<qint64>::max())) {
        report.kind = EraseReport::Countdown;
        report.remaining = static_cast<qint64>(*blocks);
    }
    return report;
}

// With a total of 4096, "OK,2048" is Received with 2048, while "OK,5000" is Malformed. The cap
// keeps the caller's remaining count from going below zero.
TransferReport read_transfer_line(const QString& line, qint64 total) {
    TransferReport report;
    if (line.isEmpty()) return report;
    if (line.contains(QLatin1String("ERR"))) {
        report.kind = TransferReport::Failed;
    } else if (line.contains(QLatin1String("FLASH UPLOAD COMPLETE"))) {
        report.kind = TransferReport::Complete;
    } else {
        const int comma = line.lastIndexOf(QLatin1Char(','));
        if (comma < 0) {
            report.kind = TransferReport::Other;
            return report;
        }
        const auto count = read_digits(QStringView(line).mid(comma + 1).trimmed(), 10,
                                       static_cast<quint64>(std::max<qint64>(total, 0)));
        report.kind = count ? TransferReport::Received : TransferReport::Malformed;
        report.received = count ? static_cast<qint64>(*count) : 0;
    }
    return report;
}

// "CRC=0x1F done" gives 31 and "CRC=010" gives 10.
std::optional<uint32_t> completion_crc(const QString& line) {
    const int at = line.indexOf(QLatin1String("CRC="));
    if (at < 0) return std::nullopt;
    QStringView number = QStringView(line).mid(at + 4);
    const int blank = number.indexOf(QLatin1Char(' '));
    if (blank >= 0) number = number.left(blank);
    const auto value = has_hex_prefix(number) ? read_digits(number.mid(2), 16, 0xffffffffu)
                                              : read_digits(number, 10, 0xffffffffu);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// Hexadecimal even without a prefix, unlike completion_crc: "OK 10" gives 16.
std::optional<uint32_t> crc_reply_value(const QString& reply) {
    if (reply == QLatin1String("Command not defined")) return 0;
    QStringView text(reply);
    if (text.startsWith(QLatin1String("OK"))) {
        const int blank = text.lastIndexOf(QLatin1Char(' '));
        // A bare "OK" stays whole and then fails as a number, so it yields nothing rather than 0.
        text = blank < 0 ? text : text.mid(blank + 1);
    }
    if (has_hex_prefix(text)) text = text.mid(2);
    const auto value = read_digits(text, 16, 0xffffffffu);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

}  // namespace fwupd
