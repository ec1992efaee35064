/*
 * Builds the exceptions of the VISA sessions and holds their reply limit.
 */
#include "core/visa/visa_error.h"

#include "core/link/juvdevice.h"

namespace visa {

VisaError::VisaError(const QString& code_, const QString& text)
    : std::runtime_error(QStringLiteral("%1: %2").arg(code_, text).toStdString()), code(code_) {}

int max_reply_bytes() {
    return static_cast<int>(MAX_BINARY_REPLY);
}

// Returned rather than thrown, so the caller can first deal with the unread rest.
VisaError reply_too_long() {
    return VisaError(QStringLiteral("VI_ERROR_IO"),
                     QStringLiteral("Reply longer than %1 bytes; the rest was discarded")
                         .arg(max_reply_bytes()));
}

}  // namespace visa
