#pragma once
// A device reply: decoded text, or the raw bytes when they are not valid UTF-8.
#include <QByteArray>
#include <QMetaType>
#include <QString>

class Reply {
public:
    Reply() = default;
    static Reply from_text(const QString& text) { return Reply(text, {}, true); }
    static Reply from_bytes(const QByteArray& bytes) { return Reply({}, bytes, false); }
    // Decodes as UTF-8; bytes that are not valid UTF-8 stay raw.
    static Reply decode(const QByteArray& bytes);

    bool is_text() const { return is_text_; }
    const QString& text() const { return text_; }
    // The reply as bytes: UTF-8 of the text, or the raw bytes.
    QByteArray bytes() const { return is_text_ ? text_.toUtf8() : bytes_; }
    // Text, or the raw bytes rendered with escapes (for messages and logs).
    QString display() const;

    bool operator==(const Reply& o) const {
        return is_text_ == o.is_text_ && text_ == o.text_ && bytes_ == o.bytes_;
    }

private:
    Reply(QString text, QByteArray bytes, bool is_text)
        : text_(std::move(text)), bytes_(std::move(bytes)), is_text_(is_text) {}
    QString text_;
    QByteArray bytes_;
    bool is_text_ = true;
};
Q_DECLARE_METATYPE(Reply)

// Escaped rendering for logs: between single quotes; printable ASCII as itself, CR, LF and TAB
// as \r \n \t, anything else as \xHH.
QString escaped(const QByteArray& bytes);
QString escaped(const QString& text);
