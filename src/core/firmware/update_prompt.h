#pragma once
// What the start-up update check tells the operator, decided apart from its boxes. A version
// that could not be found online counts as not up to date: the operator is told so rather than
// being told that nothing is required.
#include <QString>
#include <optional>

namespace updatecheck {

struct UpdatePrompt {
    enum Kind {
        FirmwareUpdate,  // a yes/no question: launch the firmware updater?
        SuiteUpdate,     // an information box with the download page's link
        UpToDate         // an information box
    };
    Kind kind = UpToDate;
    QString title;
    QString text;  // rich text; versions read from the page are escaped
};

// firmware_online and suite_online: what the download page gave (nothing when not found). An
// empty suite name means no suite is checked.
UpdatePrompt decide_update_prompt(const QString& firmware_version,
                                  const std::optional<QString>& firmware_online,
                                  const QString& suite, const QString& suite_version,
                                  const std::optional<QString>& suite_online,
                                  const QString& download_page);

}  // namespace updatecheck
