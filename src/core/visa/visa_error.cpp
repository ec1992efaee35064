#include "core/visa/visa_error.h"

namespace visa {

VisaError::VisaError(const QString& code_, const QString& text)
    : std::runtime_error(QStringLiteral("%1: %2").arg(code_, text).toStdString()), code(code_) {}

}  // namespace visa
