/*
 * Turns manifest text into section maps in one pass over its lines, then answers lookups from
 * them. The parser carries two pointers between lines: the map that receives keys, and the value
 * that an indented line may extend. Lookups try the section first and the defaults second.
 */
#include "core/firmware/manifest_ini.h"

ManifestError::ManifestError(const QString& text) : std::runtime_error(text.toStdString()) {}

namespace {
const QString kDefault = QStringLiteral("DEFAULT");
}

Manifest Manifest::parse(const QString& text) {
    Manifest m;
    QMap<QString, QString>* section = nullptr;
    QString* value = nullptr;  // the value that an indented line continues
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        const QString stripped = line.trimmed();
        if (stripped.isEmpty()) {
            // A blank line ends the value, so an indented line after it is read as a header or
            // key; a comment line leaves the value open.
            value = nullptr;
            continue;
        }
        if (stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';'))) continue;
        if (value && line.at(0).isSpace()) {
            *value += QLatin1Char('\n') + stripped;
            continue;
        }
        value = nullptr;
        if (stripped.startsWith(QLatin1Char('[')) && stripped.endsWith(QLatin1Char(']'))) {
            const QString name = stripped.mid(1, stripped.size() - 2);
            // DEFAULT stays out of order_ and sections_, so has_section() denies it and get()
            // finds nothing under that name.
            if (name == kDefault) {
                section = &m.defaults_;
                continue;
            }
            if (m.sections_.contains(name))
                throw ManifestError(QStringLiteral("Section %1 repeated (line %2)").arg(name).arg(n + 1));
            m.order_ << name;
            section = &m.sections_[name];
            continue;
        }
        if (!section) throw ManifestError(QStringLiteral("Key outside a section (line %1)").arg(n + 1));
        const int eq = stripped.indexOf(QLatin1Char('='));
        const int colon = stripped.indexOf(QLatin1Char(':'));
        // The earlier separator wins: "a=b:c" gives key "a" and value "b:c". Zero means an empty
        // key, -1 no separator.
        int at = eq < 0 ? colon : (colon < 0 ? eq : std::min(eq, colon));
        if (at <= 0) throw ManifestError(QStringLiteral("Not a key line (line %1)").arg(n + 1));
        const QString key = stripped.left(at).trimmed().toLower();
        if (section->contains(key))
            throw ManifestError(QStringLiteral("Key %1 repeated (line %2)").arg(key).arg(n + 1));
        (*section)[key] = stripped.mid(at + 1).trimmed();
        // Points into the map node; it is cleared before another key is inserted.
        value = &(*section)[key];
    }
    return m;
}

std::optional<QString> Manifest::get(const QString& section, const QString& key) const {
    const auto s = sections_.constFind(section);
    // An unknown section ends here, without consulting the defaults.
    if (s == sections_.constEnd()) return std::nullopt;
    const QString k = key.toLower();
    if (const auto v = s->constFind(k); v != s->constEnd()) return *v;
    if (const auto d = defaults_.constFind(k); d != defaults_.constEnd()) return *d;
    return std::nullopt;
}
