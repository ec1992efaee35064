#include "core/firmware/updatecheck.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <QDate>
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
    const QDate d = QLocale::c().toDate(text.trimmed(), QStringLiteral("dd MMM yyyy"));
    if (d.isValid()) return d;
    const QDate d1 = QLocale::c().toDate(text.trimmed(), QStringLiteral("d MMM yyyy"));
    if (d1.isValid()) return d1;
    return std::nullopt;
}

}  // namespace

FetchError::FetchError(const QString& text) : std::runtime_error(text.toStdString()) {}

QString DOMAIN() {
    QString site = QSettings().value(QStringLiteral("website"), kDefaultSite).toString();
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site;
}

QString BASE_URL() { return DOMAIN() + QStringLiteral("/support/software/"); }

QString complete_address(const QString& address) {
    if (address.startsWith(QLatin1String("http://")) || address.startsWith(QLatin1String("https://")))
        return address;
    if (address.startsWith(QLatin1Char('/'))) return DOMAIN() + address;
    return BASE_URL() + address;
}

QByteArray download(const QString& address, const FetchProgress& progress, double timeout) {
    const QUrl url(complete_address(address));
    juvlog::info(logger(), QStringLiteral("Fetching ") + url.toString());
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timed_out = false;
    bool cancelled = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 got, qint64 total) {
        timer.start(static_cast<int>(timeout * 1000));  // the time-out counts silence
        if (progress && !progress(got, total)) {
            cancelled = true;
            reply->abort();
        }
    });
    timer.start(static_cast<int>(timeout * 1000));
    if (!reply->isFinished()) loop.exec();
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString why = reply->errorString();
    reply->deleteLater();
    if (timed_out) throw FetchError(QStringLiteral("timed out"));
    if (cancelled) throw FetchError(QStringLiteral("Download cancelled"));
    if (status == 404) throw FetchError(QStringLiteral("Firmware not available"));
    if (error != QNetworkReply::NoError) throw FetchError(why);
    return body;
}

QString get_url(const QString& type) {
    const QString t = type.toLower();
    QString page = t;
    if (t.endsWith(QLatin1String("rf"))) page = QStringLiteral("rf");
    else if (t.endsWith(QLatin1String("ld")) || t == QLatin1String("kpx")) page = QStringLiteral("grm");
    return BASE_URL() + page;
}

QVector<VersionRow> parse_versions(const QByteArray& html) {
    QVector<VersionRow> rows;
    htmlDocPtr doc = htmlReadMemory(html.constData(), html.size(), "page.html", "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_NONET);
    if (!doc) return rows;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr found = ctx ? xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>("//a[contains(.,'firmware') or contains(@href,'firmware*.zip')]"), ctx)
                                  : nullptr;
    // A set, and the site read once: a page with thousands of links stays linear.
    QSet<QString> seen;
    const QString domain = DOMAIN();
    if (found && found->nodesetval) {
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlNodePtr a = found->nodesetval->nodeTab[i];
            const QString lead = text_of(a, true).trimmed();
            const int blank = lead.indexOf(QLatin1Char(' '));
            // A link whose text cannot be split into code and version names no product.
            if (blank <= 0) continue;
            const QString code = lead.left(blank);
            QString version = lead.mid(blank + 1).trimmed();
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
            rows.push_back({code, version, domain + target});
        }
    }
    if (found) xmlXPathFreeObject(found);
    if (ctx) xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
    return rows;
}

QVector<VersionRow> get_versions(const QString& type) { return parse_versions(download(get_url(type))); }

bool extended_version_check(const std::optional<QString>& required, const std::optional<QString>& tested) {
    if (!required || !tested || required->isEmpty() || tested->isEmpty()) return false;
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

QMap<QString, std::pair<QString, QString>> find_latest(const QString& type, const QStringList& checks) {
    const QStringList wanted = checks.isEmpty() ? QStringList{type} : checks;
    QMap<QString, std::pair<QString, QString>> result;
    for (const VersionRow& row : get_versions(type)) {
        for (const QString& check : wanted) {
            if (check.isEmpty() || !row.code.contains(check)) continue;
            if (!result.contains(check) || extended_version_check(result[check].first, row.version))
                result[check] = {row.version, row.address};
            break;
        }
    }
    return result;
}

}  // namespace updatecheck
