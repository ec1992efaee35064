// The download page: HTML read by libxml2, firmware links found by XPath, each link's target
// resolved and checked as a package download would be, and the package's file name.
//
// The first byte picks the site and the setting: bits 0-1 the site root (https, plain http,
// https on another port, or the page's first line), bit 2 whether plain http is allowed. The
// rest is the page.
#include <libxml/parser.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include "core/firmware/updatecheck.h"
#include "fuzz_support.h"

namespace {
void ignore(void*, const char*, ...) {}

int port_of(const QUrl& u) {
    return u.port(u.scheme() == QLatin1String("https") ? 443 : 80);
}

// A package link that passed the check: on the web's schemes, plain http only when allowed,
// and on the site's own host and port, also once the address is written out for the network
// layer and read back.
void check_package_url(const QUrl& url, const QUrl& site, bool allow_http) {
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && !(allow_http && scheme == QLatin1String("http")))
        abort();
    for (const QUrl& u : {url, QUrl::fromEncoded(url.toEncoded())}) {
        if (u.scheme() != site.scheme() || u.host() != site.host() || port_of(u) != port_of(site))
            abort();
    }
}

// The downloaded package's temporary file: in the temporary folder itself, named from page text
// reduced to [0-9A-Za-z._-].
void check_package_file(const QString& version) {
    static const QString temp = QDir::temp().absolutePath() + QLatin1Char('/');
    static const QRegularExpression name(
        QStringLiteral("^kpx_fwupd_[0-9A-Za-z._-]*_XXXXXX\\.zip$"));
    const QString path = updatecheck::package_file_template(QStringLiteral("KPX"), version);
    if (!path.startsWith(temp) || !name.match(path.mid(temp.size())).hasMatch()) abort();
    if (QFileInfo(path).absolutePath() + QLatin1Char('/') != temp) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    static const bool quiet = [] {
        xmlSetGenericErrorFunc(nullptr, ignore);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const bool allow_http = data[0] & 4;
    QByteArray html = fuzz::bytes(data + 1, size - 1);
    static const QString sites[] = {QStringLiteral("https://127.0.0.1"),
                                    QStringLiteral("http://127.0.0.1"),
                                    QStringLiteral("https://127.0.0.1:8443")};
    QString site_root;
    if ((data[0] & 3) < 3) {
        site_root = sites[data[0] & 3];
    } else {
        const int eol = html.indexOf('\n');
        site_root = QString::fromUtf8(html.left(eol < 0 ? html.size() : eol));
        html = eol < 0 ? QByteArray() : html.mid(eol + 1);
        // As the setting is read: without trailing slashes.
        while (site_root.endsWith(QLatin1Char('/'))) site_root.chop(1);
    }
    const QUrl site(site_root);
    const QUrl page(site_root + QStringLiteral("/support/software/grm"));
    const QVector<updatecheck::VersionRow> rows = updatecheck::parse_versions(html, page);
    QSet<QString> codes;
    for (const auto& row : rows) {
        if (row.code.isEmpty() || codes.contains(row.code)) abort();  // one row per product code
        codes.insert(row.code);
        (void)updatecheck::extended_version_check(rows.front().version, row.version);
        try {
            check_package_url(updatecheck::checked_url(row.address, site_root, allow_http), site,
                              allow_http);
        } catch (const updatecheck::FetchError&) {
        }
        check_package_file(row.version);
    }
    return 0;
}
