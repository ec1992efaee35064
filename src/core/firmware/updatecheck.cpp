/*
 * Turns a device type into a page address, fetches that page, reads product codes, versions and
 * links out of its HTML, and picks the newest row for each text asked for. Pages and packages both
 * go through download(), which has the address checked before any request is made and then waits
 * in a local event loop under limits on size, silence, total time and rate. The site root and the
 * http permission are read from the settings at each use, so a change counts from the next call.
 */
#include "core/firmware/updatecheck.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <deque>

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include "core/link/juvdevice.h"
#include "juvlog/log.h"

namespace updatecheck {

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.updatecheck");
    return l;
}

const QString kDefaultSite = QStringLiteral("https://www.juvitek.com");
// The software download pages, under the site root.
const QString kSoftwarePath = QStringLiteral("/support/software/");

// With leading_only the walk stops at the first child that is not text: a link holding "KPX
// v1.4.3", a line break element and a remark gives only "KPX v1.4.3".
QString text_of(xmlNodePtr node, bool leading_only) {
    QString out;
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE) {
            out += QString::fromUtf8(reinterpret_cast<const char*>(c->content));
        } else if (leading_only) {
            break;
        } else if (c->type == XML_ELEMENT_NODE) {
            out += text_of(c, false);
        }
    }
    return out;
}

std::optional<QDate> read_date(const QString& text) {
    // The C locale keeps the month names English whatever the system language. The second format
    // takes days written with one digit, as in "5 Mar 2021".
    const QDate d = QLocale::c().toDate(text.trimmed(), QStringLiteral("dd MMM yyyy"));
    if (d.isValid()) return d;
    const QDate d1 = QLocale::c().toDate(text.trimmed(), QStringLiteral("d MMM yyyy"));
    if (d1.isValid()) return d1;
    return std::nullopt;
}

}  // namespace

FetchError::FetchError(const QString& text) : std::runtime_error(text.toStdString()) {}

QString DOMAIN() {
    // Trailing slashes go because the paths appended to the root begin with one.
    QString site = QSettings().value(QStringLiteral("website"), kDefaultSite).toString();
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site;
}

QString BASE_URL() {
    return DOMAIN() + kSoftwarePath;
}

QString complete_address(const QString& address) {
    return complete_address(address, DOMAIN());
}

// An address with its own scheme is kept, one with a leading slash hangs off the site root, and
// "a.zip" becomes the root plus "/support/software/a.zip".
QString complete_address(const QString& address, const QString& site) {
    if (address.startsWith(QLatin1String("http://")) || address.startsWith(QLatin1String("https://")))
        return address;
    if (address.startsWith(QLatin1Char('/'))) return site + address;
    return site + kSoftwarePath + address;
}

bool insecure_http_allowed() {
    return QSettings().value(QStringLiteral("allow_insecure_http"), false).toBool();
}

FetchLimits page_limits() { return {QStringLiteral("page"), 4 << 20, 60, FETCH_TIMEOUT, 0, 30}; }
// With no overall limit, a slow but steady package may take its time: the floor asks for 1000 * 30
// = 30000 bytes per window.
FetchLimits package_limits() { return {QStringLiteral("package"), 64 << 20, 0, FETCH_TIMEOUT, 1000, 30}; }

QUrl checked_url(const QString& address) {
    return checked_url(address, DOMAIN(), insecure_http_allowed());
}

QUrl checked_url(const QString& address, const QString& site_root, bool allow_http) {
    const QUrl url(complete_address(address, site_root));
    const QUrl site(site_root);
    // Fills in the scheme's usual port, so that an address with :443 and one without still compare
    // equal under https.
    auto port = [](const QUrl& u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    if (url.scheme() != site.scheme() || url.host() != site.host() || port(url) != port(site))
        throw FetchError(QStringLiteral("Firmware link points to another site: ") + url.toString());
    // Only the web's schemes: a site root set to file: or ftp: must not reach the network layer.
    const bool web = url.scheme() == QLatin1String("https") ||
                     (url.scheme() == QLatin1String("http") && allow_http);
    if (!web) {
        throw FetchError(QStringLiteral("Refusing %1: firmware is fetched over https only (the setting "
                                        "allow_insecure_http=true allows plain http)")
                             .arg(url.toString()));
    }
    return url;
}

namespace {
QString mib(qint64 bytes) { return QString::number(static_cast<double>(bytes) / (1 << 20)); }
QString secs(double s) { return QString::number(s); }
}  // namespace

// Blocks its caller until the reply finishes, but other slots of the thread can run meanwhile.
// Returns the whole body or throws.
QByteArray download(const QString& address, const FetchProgress& progress, const FetchLimits& limits) {
    const QUrl url = checked_url(address);
    juvlog::info(logger(), QStringLiteral("Fetching ") + url.toString());
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Redirects stay on the same site and scheme.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    // The loop is also the context object of the connections below. It is destroyed before the
    // manager, which owns the reply, so no lambda runs on locals that are gone.
    QEventLoop loop;
    QString failure;  // set once, by the first limit that ends the fetch
    // Keeps the first reason, since abort() makes the reply finish and may set off further
    // signals. That finish is what quits the loop.
    auto end_with = [&](const QString& why) {
        if (failure.isEmpty()) failure = why;
        reply->abort();
    };
    QTimer silence;
    silence.setSingleShot(true);
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] { end_with(QStringLiteral("timed out")); });
    QElapsedTimer clock;
    clock.start();
    // Checked once a second: the overall limit and the rate over the last window.
    std::deque<std::pair<double, qint64>> samples{{0.0, 0}};
    qint64 received = 0;
    qint64 announced = -1;
    // The caller's cancel is heard even while nothing arrives.
    QTimer poll;
    if (progress) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!progress(received, announced)) end_with(QString::fromLatin1(CANCELLED_TEXT));
        });
        poll.start(100);
    }
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, &loop, [&] {
        const double now = clock.elapsed() / 1000.0;
        if (limits.overall_s > 0 && now >= limits.overall_s) {
            end_with(QStringLiteral("Firmware %1 did not arrive within %2 s").arg(limits.what, secs(limits.overall_s)));
            return;
        }
        if (limits.min_rate <= 0) return;
        // Old samples are dropped only while the next one is also a full window old. At 31 s with
        // a 30 s window, the sample at 0 s goes and the one at 1 s stays in front.
        samples.emplace_back(now, received);
        while (samples.size() > 1 && samples[1].first <= now - limits.rate_window_s) samples.pop_front();
        const auto& [then, got_then] = samples.front();
        // During the first window the front is the starting sample and not yet old enough, so a
        // slow start is not judged.
        if (then <= now - limits.rate_window_s &&
            static_cast<double>(received - got_then) < limits.min_rate * limits.rate_window_s) {
            end_with(QStringLiteral("Firmware %1 arrived slower than %2 kB/s for %3 s")
                         .arg(limits.what, QString::number(limits.min_rate / 1000), secs(limits.rate_window_s)));
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 got, qint64 total) {
        silence.start(static_cast<int>(limits.silence_s * 1000));
        received = got;
        announced = total;
        // The announced size counts too, so an oversized file is given up before its body has
        // arrived. An unknown total is -1 and leaves the decision to the bytes received.
        if (std::max(got, total) > limits.max_bytes) {
            end_with(QStringLiteral("Firmware %1 is larger than %2 MiB").arg(limits.what, mib(limits.max_bytes)));
            return;
        }
        if (progress && !progress(got, total)) end_with(QString::fromLatin1(CANCELLED_TEXT));
    });
    silence.start(static_cast<int>(limits.silence_s * 1000));
    // Ticks ten times per rate window, held between 50 ms and 1 s: a 30 s window would give 3000
    // ms and gets 1000, a 2 s window gets 200.
    pace.start(static_cast<int>(std::min(1000.0, std::max(50.0, limits.rate_window_s * 100))));
    if (!reply->isFinished()) loop.exec();
    const QByteArray body = failure.isEmpty() ? reply->readAll() : QByteArray();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString why = reply->errorString();
    reply->deleteLater();
    // The limit's own text comes first, because an aborted reply also carries an error of its own,
    // which would hide the reason.
    if (!failure.isEmpty()) throw FetchError(failure);
    if (status == 404) throw FetchError(QStringLiteral("Firmware not available"));
    if (error != QNetworkReply::NoError) throw FetchError(why);
    return body;
}

QString get_url(const QString& type) {
    // Several types share a page: names ending in "rf" use rf, names ending in "ld" and "kpx" use
    // grm. Other names serve as the page name in lower case.
    const QString t = type.toLower();
    QString page = t;
    if (t.endsWith(QLatin1String("rf"))) page = QStringLiteral("rf");
    else if (t.endsWith(QLatin1String("ld")) || t == QLatin1String("kpx")) page = QStringLiteral("grm");
    return BASE_URL() + page;
}

QVector<VersionRow> parse_versions(const QByteArray& html, const QUrl& page) {
    QVector<VersionRow> rows;
    htmlDocPtr doc = htmlReadMemory(html.constData(), html.size(), "page.html", "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET);
    if (!doc) return rows;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found = ctx ? xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>("//a[contains(.,'firmware') or contains(@href,'firmware*.zip')]"), ctx)
                                  : nullptr;
    // A set: a page with thousands of links stays linear.
    QSet<QString> seen;
    if (found && found->nodesetval) {
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlNodePtr a = found->nodesetval->nodeTab[i];
            // For "KPX v1.4.3" the first blank is at 3, giving the code "KPX" and the rest
            // "v1.4.3".
            const QString lead = text_of(a, true).trimmed();
            const int blank = lead.indexOf(QLatin1Char(' '));
            // A link whose text cannot be split into code and version names no product.
            if (blank <= 0) continue;
            const QString code = lead.left(blank);
            QString version = lead.mid(blank + 1).trimmed();
            // Takes what stands between the first "v" and the next: "v1.4.3 v1.4.2" has them at 0
            // and 7, so six characters are cut out and trimmed to "1.4.3".
            const int v = version.indexOf(QLatin1Char('v'));
            if (v >= 0) {
                const int next = version.indexOf(QLatin1Char('v'), v + 1);
                version = version.mid(v + 1, next < 0 ? -1 : next - v - 1).trimmed();
            }
            if (seen.contains(code)) continue;
            seen.insert(code);
            xmlChar* href = xmlGetProp(a, reinterpret_cast<const xmlChar*>("href"));
            const QString target = href ? QString::fromUtf8(reinterpret_cast<const char*>(href)) : QString();
            if (href) xmlFree(href);
            // Resolved as a browser would: a target cannot smuggle in another host by being
            // pasted after the site's address.
            rows.push_back({code, version, page.resolved(QUrl(target.trimmed())).toString()});
        }
    }
    // The result's nodes belong to the document, so the document is freed last. The rows hold
    // their own strings.
    if (found) xmlXPathFreeObject(found);
    if (ctx) xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return rows;
}

QVector<VersionRow> get_versions(const QString& type, const FetchProgress& progress) {
    const QString page = get_url(type);
    return parse_versions(download(page, progress, page_limits()), QUrl(page));
}

namespace {
// Keeps only [0-9A-Za-z._-]: no separator, no control character, nothing a shell would read.
QString file_safe(const QString& text) {
    QString safe;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '.' || u == '_' ||
            u == '-')
            safe += c;
    }
    return safe;
}
}  // namespace

QString package_file_template(const QString& type, const QString& version) {
    // Blanks become "_" before the filter, which would drop them: "1.4.3 beta" gives "1.4.3_beta".
    return QDir::temp().filePath(
        QStringLiteral("%1_fwupd_%2_XXXXXX.zip")
            .arg(file_safe(type.toLower()), file_safe(QString(version).replace(QLatin1Char(' '), QLatin1Char('_')))));
}

bool extended_version_check(const std::optional<QString>& required, const std::optional<QString>& tested) {
    if (!required || !tested || required->isEmpty() || tested->isEmpty()) return false;
    // The form of the tested text decides: with a dot both must be dotted, without one both must
    // read as dates. A pair that cannot be compared gives false.
    if (tested->contains(QLatin1Char('.'))) {
        if (!required->contains(QLatin1Char('.'))) return false;  // a date against a version: unknown
        try {
            return check_version(*required, *tested);
        } catch (const std::exception&) {
            return false;  // not a dotted number: no claim that it is new enough
        }
    }
    const auto r = read_date(*required);
    const auto t = read_date(*tested);
    if (!r || !t) return false;
    return *t >= *r;
}

QMap<QString, std::pair<QString, QString>> find_latest(const QString& type, const QStringList& checks,
                                                       const FetchProgress& progress) {
    const QStringList wanted = checks.isEmpty() ? QStringList{type} : checks;
    QMap<QString, std::pair<QString, QString>> result;
    for (const VersionRow& row : get_versions(type, progress)) {
        for (const QString& check : wanted) {
            // The first wanted text found in a code claims the row, so the order of checks matters
            // when one text contains another.
            if (check.isEmpty() || !row.code.contains(check)) continue;
            // The first row is taken as it is; a later one replaces it only when it compares as at
            // least as new. A version that cannot be compared leaves the earlier row in place.
            if (!result.contains(check) || extended_version_check(result[check].first, row.version))
                result[check] = {row.version, row.address};
            break;
        }
    }
    return result;
}

}  // namespace updatecheck
