#pragma once
// The terminal's pure rules: which commands the terminal refuses, and how a device reply is
// rendered in the exchange view. Kept free of widgets so they can be checked on their own.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/link/reply.h"

// Commands the terminal never sends: a slip at the keyboard must not rewrite the flash memory.
inline const QStringList DISALLOWED = {QStringLiteral("FLASH")};

// True when the command's name (the text before the first ",", stripped and upper-cased) is a
// leading part of a refused name; an empty name is refused as well.
bool is_refused(const QString& command);

// The entry shown for the terminal's refusal.
inline const QString REFUSED_TEXT = QStringLiteral("ERR: Command not available from terminal");

// Lower-case hexadecimal digits without separators.
QString hex_digits(const QByteArray& bytes);

// The value digits of a register read-out ("0x<addr>: 0x<value>...") in binary: at least 16
// digits (zeros on the left), the first 16 shown as four groups of four. Nothing when the
// text is not a register read-out.
std::optional<QString> register_bits(const QString& text);

// One rendered reply: the text of the entry and its colour.
struct RenderedReply {
    QString text;
    QString colour;
};

// Renders a reply of the exchange: bytes in hexadecimal ("purple"), text with a trailing
// LF NUL cut to LF, a register read-out with its value in binary appended, anything else as
// it came ("black").
RenderedReply render_reply(const Reply& reply);

// Renders input that was waiting on the link before a command (the flushed data): text
// stripped, bytes that are not UTF-8 in hexadecimal. Empty when only white space waited.
QString render_flushed(const QByteArray& data);

// True when the command asks for a binary block ("bin" anywhere, any case).
bool is_binary_request(const QString& command);

// The command with every backslash-n pair turned into a line feed.
QString expand_line_breaks(QString command);
