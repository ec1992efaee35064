#pragma once
// The online check: finds the newest firmware package for a device type on the maker's
// software download page, compares versions and downloads packages. Fetches run in a local
// event loop with a time-out, so a window's thread keeps painting meanwhile.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace updatecheck {

// Scheme and host of the maker's web site: the "website" setting.
QString DOMAIN();
QString BASE_URL();  // DOMAIN() + "/support/software/"

// Longest silence in one fetch, seconds (the server may never answer).
inline constexpr double FETCH_TIMEOUT = 30;

// What one fetch may cost. A server that drips bytes keeps a silence limit happy for ever, so
// a page also has an overall limit and a package a rate floor.
struct FetchLimits {
    QString what;                  // "page" or "package", for the messages
    qint64 max_bytes = 0;
    double overall_s = 0;          // 0: no overall limit
    double silence_s = FETCH_TIMEOUT;
    double min_rate = 0;           // bytes per second over rate_window_s; 0: no floor
    double rate_window_s = 30;
};
FetchLimits page_limits();     // 4 MiB, 60 s overall
FetchLimits package_limits();  // 64 MiB, at least 1 kB/s over every 30 s

// The setting "allow_insecure_http" (false unless set): plain http:// for the site root and
// package links. The updater warns in red while it is on.
bool insecure_http_allowed();

// A fetch failed: "Firmware not available" for a missing file, else the HTTP layer's text.
class FetchError : public std::runtime_error {
public:
    explicit FetchError(const QString& text);
};

// Called with (bytes received, total or -1) while a fetch runs, at every arrival and at least
// every 100 ms; return false to cancel it ("Download cancelled").
using FetchProgress = std::function<bool(qint64, qint64)>;

QString complete_address(const QString& address);
// The address that download() fetches: completed, on the site's own scheme and host ("Firmware
// link points to another site: ..." otherwise), and https, or http when insecure_http_allowed().
QUrl checked_url(const QString& address);
// The same two for a given site root and http setting, in place of the settings.
QString complete_address(const QString& address, const QString& site);
QUrl checked_url(const QString& address, const QString& site, bool allow_http);
QByteArray download(const QString& address, const FetchProgress& progress = {},
                    const FetchLimits& limits = package_limits());
QString get_url(const QString& type);

struct VersionRow {
    QString code;
    QString version;
    QString address;
};
// The firmware links of a download page, first link of each product code only, page order;
// link targets are resolved against the page's address.
QVector<VersionRow> parse_versions(const QByteArray& html, const QUrl& page);
QVector<VersionRow> get_versions(const QString& type, const FetchProgress& progress = {});

// Newest (version, address) for each check text found in the page's product codes.
QMap<QString, std::pair<QString, QString>> find_latest(const QString& type,
                                                       const QStringList& checks = {},
                                                       const FetchProgress& progress = {});
// The text of a cancelled fetch.
inline const char* const CANCELLED_TEXT = "Download cancelled";

// True when `tested` is at least `required` (dotted versions, or dates as "05 Mar 2021").
bool extended_version_check(const std::optional<QString>& required,
                            const std::optional<QString>& tested);

// The temporary file name pattern of a downloaded package: "<type>_fwupd_<version>_XXXXXX.zip"
// in the system's temporary folder, the version reduced to [0-9A-Za-z._-] (blanks become "_"),
// so that page text cannot choose where the file goes.
QString package_file_template(const QString& type, const QString& version);

}  // namespace updatecheck
