#pragma once
// The online check: finds the newest firmware package for a device type on the maker's
// software download page, compares versions and downloads packages. Fetches run in a local
// event loop with a time-out, so a window's thread keeps painting meanwhile.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace updatecheck {

// Scheme and host of the maker's web site: the "website" setting.
QString DOMAIN();
QString BASE_URL();  // DOMAIN() + "/support/software/"

// Longest wait for one fetch, seconds (the server may never answer).
inline constexpr double FETCH_TIMEOUT = 30;

// A fetch failed: "Firmware not available" for a missing file, else the HTTP layer's text.
class FetchError : public std::runtime_error {
public:
    explicit FetchError(const QString& text);
};

// Called with (bytes received, total or -1) while a fetch runs; return false to cancel it.
using FetchProgress = std::function<bool(qint64, qint64)>;

QString complete_address(const QString& address);
QByteArray download(const QString& address, const FetchProgress& progress = {},
                    double timeout = FETCH_TIMEOUT);
QString get_url(const QString& type);

struct VersionRow {
    QString code;
    QString version;
    QString address;
};
// The firmware links of a download page, first link of each product code only, page order.
QVector<VersionRow> parse_versions(const QByteArray& html);
QVector<VersionRow> get_versions(const QString& type);

// Newest (version, address) for each check text found in the page's product codes.
QMap<QString, std::pair<QString, QString>> find_latest(const QString& type,
                                                       const QStringList& checks = {});

// True when `tested` is at least `required` (dotted versions, or dates as "05 Mar 2021").
bool extended_version_check(const std::optional<QString>& required,
                            const std::optional<QString>& tested);

}  // namespace updatecheck
