/*
 * Decides which commands are refused and turns replies into display text with a colour name. No
 * results are kept between calls; render_reply() uses register_bits() for text and hex_digits()
 * for bytes, while render_flushed() has Reply decode the raw data first.
 */
#include "gui/windows/juvcmd_format.h"

#include <QRegularExpression>

bool is_refused(const QString& command) {
    const QString name = command.section(QLatin1Char(','), 0, 0).trimmed().toUpper();
    // The refused entry is tested against the typed name, not the reverse: "fl,1" gives "FL",
    // which begins "FLASH" and is refused.
    for (const QString& entry : DISALLOWED)
        if (entry.startsWith(name)) return true;
    return false;
}

QString hex_digits(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

std::optional<QString> register_bits(const QString& text) {
    static const QRegularExpression read_out(QStringLiteral("^0x[0-9a-fA-F]+: 0x([0-9a-fA-F]+)"));
    const QRegularExpressionMatch match = read_out.match(text);
    if (!match.hasMatch()) return std::nullopt;
    // Digit by digit, so values wider than any integer type render as well.
    QString bits;
    for (const QChar digit : match.captured(1)) {
        const int value =
            digit.isDigit() ? digit.digitValue() : digit.toLower().unicode() - 'a' + 10;
        bits += QStringLiteral("%1").arg(value, 4, 2, QLatin1Char('0'));
    }
    const int first_one = bits.indexOf(QLatin1Char('1'));
    // Leading zeros go first, so that the padding starts from the value alone: "0x10: 0x05" gives
    // 00000101, then 101, then 0000 0000 0000 0101.
    bits = first_one < 0 ? QStringLiteral("0") : bits.mid(first_one);
    if (bits.size() < 16) bits = QString(16 - bits.size(), QLatin1Char('0')) + bits;
    QStringList groups;
    for (int i = 0; i < 16; i += 4) groups << bits.mid(i, 4);
    return groups.join(QLatin1Char(' '));
}

RenderedReply render_reply(const Reply& reply) {
    // The explicit length keeps the NUL in the pattern; without it the array would end after the
    // LF.
    static const QByteArray lf_nul("\n\0", 2);
    if (!reply.is_text()) {
        QByteArray bytes = reply.bytes();
        if (bytes.endsWith(lf_nul)) bytes.chop(1);
        return {hex_digits(bytes), QStringLiteral("purple")};
    }
    QString text = reply.text();
    // Text with this ending is just shortened; register_bits() is tried on other text.
    if (text.endsWith(QLatin1String("\n\0", 2))) {
        text.chop(1);
    } else if (const auto bits = register_bits(text)) {
        text += QStringLiteral(" --> ") + *bits;
    }
    return {text, QStringLiteral("black")};
}

QString render_flushed(const QByteArray& data) {
    if (data.trimmed().isEmpty()) return QString();
    const Reply waiting = Reply::decode(data);
    return waiting.is_text() ? waiting.text().trimmed() : hex_digits(waiting.bytes());
}

bool is_binary_request(const QString& command) {
    return command.contains(QLatin1String("bin"), Qt::CaseInsensitive);
}

QString expand_line_breaks(QString command) {
    return command.replace(QLatin1String("\\n"), QLatin1String("\n"));
}
