/*
 * Turns exceptions and link texts into wording for the operator. A failure is tested for a lost
 * link first, then for a driver's refusal, and what remains keeps its own text; the first match
 * decides the kind.
 */
#include "kpx_app/action_messages.h"

#include "core/laser/kpx_controller.h"
#include "core/link/errors.h"
#include "core/link/juvdevice.h"

namespace {

const QString kNotAnsweringAdvice = QStringLiteral(
    "the driver is not answering. Check the cable; the window reconnects by itself.");

bool is_lost_link(const std::exception& error) {
    return is_link_failure(error) || dynamic_cast<const NetworkError*>(&error) != nullptr;
}

}  // namespace

ActionFailure describe_failure(const QString& what, const std::exception& error) {
    const QString could_not = QStringLiteral("Could not ") + what + QStringLiteral(": ");
    if (is_lost_link(error)) return {FailureKind::LinkLost, could_not + kNotAnsweringAdvice};
    // A DeviceError whose query tests false skips this branch and is worded from error_text below,
    // as Other.
    if (const auto* refusal = dynamic_cast<const DeviceError*>(&error); refusal && refusal->query)
        return {FailureKind::Refused,
                could_not + QStringLiteral("the driver answered \"%1\"").arg(refusal->resp)};
    const QString text = error_text(error);
    // The whole text must equal kLaserOff; a longer message containing it gets no hint.
    if (text == KPXController::kLaserOff)
        return {FailureKind::Other, could_not + text + QStringLiteral(" Switch the current on first.")};
    return {FailureKind::Other, could_not + text};
}

// The first match wins, and only "refused" ignores case: "Connection Refused" is caught, "Timed
// out" comes back unchanged.
QString link_loss_reason(const QString& link_text) {
    if (link_text.contains(QLatin1String("timed out"))) return QStringLiteral("no reply");
    if (link_text.contains(QLatin1String("forcibly closed")) ||
        link_text.contains(QLatin1String("closed by")))
        return QStringLiteral("the connection was closed");
    if (link_text.contains(QLatin1String("refused"), Qt::CaseInsensitive))
        return QStringLiteral("the connection was refused");
    if (link_text.contains(QLatin1String("Not connected"))) return QStringLiteral("not connected");
    return link_text;  // the driver's own words
}
