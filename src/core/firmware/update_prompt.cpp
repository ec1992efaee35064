/*
 * Picks the one prompt to show after an online version check, as a kind, a title and an HTML text.
 * The cases run in order and the first match returns, so a firmware prompt hides a pending suite
 * update.
 */
#include "core/firmware/update_prompt.h"

#include "core/firmware/updatecheck.h"

namespace updatecheck {

namespace {
const QString kUnknown = QStringLiteral("Online version unknown");
}  // namespace

UpdatePrompt decide_update_prompt(const QString& firmware_version,
                                  const std::optional<QString>& firmware_online,
                                  const QString& suite, const QString& suite_version,
                                  const std::optional<QString>& suite_online,
                                  const QString& download_page) {
    // Version texts are escaped because they are placed inside markup.
    const QString installed = firmware_version.toHtmlEscaped();
    if (!firmware_online) {
        return {
            UpdatePrompt::FirmwareUpdate, kUnknown,
            QStringLiteral("The newest firmware could not be found online (installed version %1)."
                           "<p>Launch firmware update tool?")
                .arg(installed)};
    }
    // A true result counts as nothing to update, hence the negation. firmware_online holds a value
    // from here on, which makes the dereference below valid.
    if (!extended_version_check(firmware_online, firmware_version)) {
        return {
            UpdatePrompt::FirmwareUpdate, QStringLiteral("Firmware update available"),
            QStringLiteral("Firmware update available from %1 to %2<p>Launch firmware update tool?")
                .arg(installed, firmware_online->toHtmlEscaped())};
    }
    // An empty suite name skips this check. The online version may be absent here; if the check
    // then returns false, the prompt shows kUnknown as the available version.
    if (!suite.isEmpty() && !extended_version_check(suite_online, suite_version)) {
        const QString available = suite_online ? suite_online->toHtmlEscaped() : kUnknown;
        // Each arg() binds to its own literal before the pieces are joined, so %1 starts afresh in
        // each.
        return {UpdatePrompt::SuiteUpdate, QStringLiteral("Application update available"),
                QStringLiteral("An update is available for the <b><i>%1</i></b> suite.")
                        .arg(suite.toHtmlEscaped()) +
                    QStringLiteral("<p>Installed version is %1, available version is %2</p>")
                        .arg(suite_version.toHtmlEscaped(), available) +
                    QStringLiteral(
                        "Please <a href=\"%1\">download the software update from our website</a>.")
                        .arg(download_page.toHtmlEscaped())};
    }
    return {UpdatePrompt::UpToDate, QStringLiteral("Up to date"),
            QStringLiteral("No updates required")};
}

}  // namespace updatecheck
