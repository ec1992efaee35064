/*
 * Turns link failures into exceptions whose QString texts are stored as UTF-8 in what().
 * error_text reads them back, and closed_by_peer classifies by wording, so changing a message can
 * change how a failure is handled.
 */
#include "core/link/errors.h"

QString clipped(const QString& text) {
    if (text.size() <= kMaxQuoted) return text;
    // The number is the full length: 1000 characters give the first 400, then "... (1000
    // characters in all)".
    return text.left(kMaxQuoted) + QStringLiteral("... (%1 characters in all)").arg(text.size());
}

// Trimming comes before clipping, so outer blanks don't use up the quota; the query is trimmed but
// not clipped.
DeviceError::DeviceError(const QString& resp_, const std::optional<QString>& query_,
                         const std::optional<QString>& dev_)
    : std::runtime_error(clipped(resp_.trimmed()).toStdString()),
      resp(clipped(resp_.trimmed())),
      query(query_ ? std::optional<QString>(query_->trimmed()) : std::nullopt),
      dev(dev_) {}

QString DeviceError::debug_string() const {
    QString s = QStringLiteral("DeviceError(\"%1\"").arg(resp);
    if (query) s += QStringLiteral(", tried \"%1\"").arg(*query);
    if (dev) s += QStringLiteral(", <%1>").arg(*dev);
    return s + QLatin1Char(')');
}

QString USBError::text_for(const QString& message, const QString& description) {
    // Tested first, so this description wins over whatever the message says.
    if (description.contains(QLatin1String("went wrong")))
        return QStringLiteral("Error configuring USB port; unplug USB then try again");
    if (message.contains(QLatin1String("ClearCommError"))) return QStringLiteral("Device disconnected");
    const int colon = message.indexOf(QLatin1Char(':'));
    // Keeps what precedes the first colon: "open failed: code 5" becomes "open failed".
    return colon < 0 ? message : message.left(colon);
}

USBError::USBError(const QString& message, const QString& description)
    : std::runtime_error(text_for(message, description).toStdString()) {}

NetworkError::NetworkError(const QString& text) : std::runtime_error(text.toStdString()) {}

AssertionError::AssertionError(const QString& text) : std::logic_error(text.toStdString()) {}

ValueError::ValueError(const QString& text) : std::invalid_argument(text.toStdString()) {}

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

bool closed_by_peer(const std::exception& e) {
    // Case-sensitive, and matches an exception of any type.
    return error_text(e).contains(QLatin1String("forcibly closed"));
}
