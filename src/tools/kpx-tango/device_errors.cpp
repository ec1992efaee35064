/*
 * Turns the results and exceptions of driver actions into Tango exceptions for the client. check
 * handles a returned outcome, rethrow a caught exception, and both use refuse for actions that
 * were not allowed. Other failures mostly go through chain, which reports the detail and a general
 * reason together.
 */
#include "device_errors.h"

#include <tango.h>

#include "core/link/errors.h"
#include "driver_service.h"

namespace device_errors {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Throws the detailed error only to catch it at once, because re_throw_exception adds its entry to
// an existing DevFailed. The client gets both: the detail first, the general reason after it.
[[noreturn]] void chain(const char* original_reason, const QString& original, const char* reason,
                        const char* desc, const char* origin) {
    try {
        Tango::Except::throw_exception(original_reason, utf8(original), origin);
    } catch (Tango::DevFailed& e) {
        Tango::Except::re_throw_exception(e, reason, desc, origin);
    }
}

}  // namespace

void refuse(const QString& why, const char* origin) {
    Tango::Except::throw_exception(kNotAllowed, utf8(why), origin);
}

void check(const ActionOutcome& outcome, const char* origin) {
    if (outcome) return;
    if (outcome.kind == ActionOutcome::Refused) refuse(outcome.message, origin);
    chain("KPX_ActionFailed",
          QStringLiteral("The driver did not confirm the command: %1").arg(outcome.message),
          kDriverError, "The command was not carried out", origin);
}

// Each branch throws, so control never returns to the caller. The specific kinds are tested first,
// and whatever matches none of them is reported as a link failure at the end.
void rethrow(const std::exception& e, const char* origin) {
    // The controller's guards that need the driver's answer throw their refusal.
    if (error_text(e) == KPXController::kLaserOff) refuse(error_text(e), origin);
    if (dynamic_cast<const RefusedAction*>(&e)) {
        // Nothing was sent: a refusal of its own, in the service's words.
        const QString why = error_text(e);
        Tango::Except::throw_exception(
            why == KPXDriverService::kNotAnswering ? kCommunicationLost : kNotAllowed, utf8(why),
            origin);
    }
    if (const auto* device = dynamic_cast<const DeviceError*>(&e)) {
        // The error may carry no query; a general phrase then takes its place in the message.
        const QString sent = device->query ? *device->query : QStringLiteral("the command");
        chain("KPX_DriverReply",
              QStringLiteral("The driver answered \"%1\" to \"%2\"").arg(device->resp, sent),
              kDriverError, "The driver refused the command or answered it with an error", origin);
    }
    if (dynamic_cast<const ValueError*>(&e))
        chain("KPX_DriverReply",
              QStringLiteral("A reply of the driver could not be read: %1").arg(error_text(e)),
              kDriverError, "The driver's reply could not be read", origin);
    chain("KPX_LinkError", QStringLiteral("The link to the driver failed: %1").arg(error_text(e)),
          kCommunicationLost,
          "The driver stopped answering during the operation: it may not have been carried out",
          origin);
}

}  // namespace device_errors
