/*
 * Turns received bytes into a Reply, as text when the whole input is valid UTF-8 and as untouched
 * raw bytes otherwise. The escaped() functions render either kind on one printable line.
 */
#include "core/link/reply.h"

#include <QTextCodec>
#include <algorithm>

Reply Reply::decode(const QByteArray& bytes) {
    // Device replies are nearly always plain ASCII: skip the codec for them.
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Latin-1 and UTF-8 agree below 0x80. Empty input also ends here and becomes empty text.
    if (ascii) return from_text(QString::fromLatin1(bytes.constData(), bytes.size()));
    static QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
    // IgnoreHeader keeps a leading byte-order mark in the text instead of dropping it, so bytes()
    // can return it.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    QString text = utf8->toUnicode(bytes.constData(), bytes.size(), &state);
    // remainingChars catches a sequence cut off at the end, such as a lone 0xC3, which is not
    // counted as invalid.
    if (state.invalidChars > 0 || state.remainingChars > 0) return from_bytes(bytes);
    return from_text(text);
}

QString Reply::display() const { return is_text_ ? text_ : escaped(bytes_); }

QString escaped(const QByteArray& bytes) {
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() + 2);
    out += QLatin1Char('\'');
    for (const char ch : bytes) {
        // char may be signed, and a negative value would index outside hex. 0xE9 gives digits 14
        // and 9, hence \xe9.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\r': out += QLatin1String("\\r"); break;
            case '\n': out += QLatin1String("\\n"); break;
            case '\t': out += QLatin1String("\\t"); break;
            case '\\': out += QLatin1String("\\\\"); break;
            case '\'': out += QLatin1String("\\'"); break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += QLatin1Char(static_cast<char>(c));
                } else {
                    out += QLatin1String("\\x");
                    out += QLatin1Char(hex[c >> 4]);
                    out += QLatin1Char(hex[c & 0xf]);
                }
        }
    }
    out += QLatin1Char('\'');
    return out;
}

QString escaped(const QString& text) { return escaped(text.toUtf8()); }
