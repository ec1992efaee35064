#pragma once
// The errors a client of the device gets: one reason per kind, a plain sentence as description,
// and the failure behind it (the link's, the driver's) chained underneath.
#include <QString>
#include <exception>

#include "core/laser/kpx_controller.h"

namespace device_errors {

// A guard refused the operation; nothing was sent.
constexpr const char* kNotAllowed = "KPX_OperationNotAllowed";
// The driver does not answer, or stopped answering during the operation.
constexpr const char* kCommunicationLost = "KPX_CommunicationLost";
// The driver answered with an error or with something that could not be read.
constexpr const char* kDriverError = "KPX_DriverError";

// Throws DevFailed: kNotAllowed with `why`.
[[noreturn]] void refuse(const QString& why, const char* origin);
// Throws DevFailed for an action's outcome other than done: a refusal as refuse(), a failure as
// kDriverError with the failure's text chained underneath.
void check(const ActionOutcome& outcome, const char* origin);
// Throws DevFailed for what an action on the driver threw: the original first, then the kind.
[[noreturn]] void rethrow(const std::exception& e, const char* origin);

}  // namespace device_errors
