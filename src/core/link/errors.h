#pragma once
// The failures of the device link. All are exceptions carrying a message text.
#include <QString>
#include <optional>
#include <stdexcept>

// A device answered with an error, an unexpected reply, or not at all.
class DeviceError : public std::runtime_error {
public:
    DeviceError(const QString& resp, const std::optional<QString>& query = std::nullopt,
                const std::optional<QString>& dev = std::nullopt);
    QString resp;                  // the reply or error text, trimmed and clipped
    std::optional<QString> query;  // the command that was tried, trimmed
    std::optional<QString> dev;    // the device's `connection`, when known
    // DeviceError("resp", tried "query", <dev>)
    QString debug_string() const;
};

// A peer that does not stop sending: a reply past the link's size cap, or input still coming
// when an exchange wants to begin. The link is out of step with the device until the input
// stops; it counts as a failure of the link, not of the device's answer.
class ReplyOverrun : public DeviceError {
public:
    using DeviceError::DeviceError;
};

// A failure of the serial-port layer, worded for the operator.
class USBError : public std::runtime_error {
public:
    // `description` is the port layer's full description, `message` its short message.
    USBError(const QString& message, const QString& description = QString());
    static QString text_for(const QString& message, const QString& description);
};

// A failure of the network layer; texts read like the socket layer's ("timed out",
// "Connection refused", "... forcibly closed ...").
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const QString& text);
};

// A state or argument check failed ("Not connected", "Units mismatch", ...).
class AssertionError : public std::logic_error {
public:
    explicit AssertionError(const QString& text);
};

// A text from the device as a message may quote it: at most kMaxQuoted characters, then a note
// of how many more there were, so that an overlong reply never becomes an overlong log line.
inline constexpr int kMaxQuoted = 400;
QString clipped(const QString& text);

// The message text of any exception, as QString.
QString error_text(const std::exception& e);

// The peer closed the link (a reset, a reboot, a dropped socket): the link's own
// "... forcibly closed ..." error.
bool closed_by_peer(const std::exception& e);

// A text that should hold a number (or another typed value) does not.
class ValueError : public std::invalid_argument {
public:
    explicit ValueError(const QString& text);
};
