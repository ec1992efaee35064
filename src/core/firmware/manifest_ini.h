#pragma once
// The firmware package's manifest: a plain INI text without interpolation. Key names are
// compared without regard to case, section names with it; keys of "DEFAULT" count as present
// in every other section; a repeated section or key, a key outside a section or a line that is
// neither makes the manifest invalid. Values continue on indented lines; whole-line comments
// begin with "#" or ";".
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

class ManifestError : public std::runtime_error {
public:
    explicit ManifestError(const QString& text);
};

class Manifest {
public:
    // Throws ManifestError when the text breaks the rules above.
    static Manifest parse(const QString& text);

    QStringList sections() const { return order_; }  // without "DEFAULT", in file order
    bool has_section(const QString& section) const { return sections_.contains(section); }
    // The value of a key (any case) in a section, or nothing when either is absent.
    std::optional<QString> get(const QString& section, const QString& key) const;

private:
    QStringList order_;
    QMap<QString, QMap<QString, QString>> sections_;  // section -> lower-case key -> value
    QMap<QString, QString> defaults_;
};
