// The VISA alias file and resource expressions. The input's first line is an expression, the
// rest the alias file; the expression is matched against every alias and target, and the file
// is read both as text and through a ResourceManager (the way the factory opens it).
#include <QFile>

#include "core/visa/resource_expression.h"
#include "core/visa/resource_manager.h"
#include "core/visa/visa_error.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QByteArray raw = fuzz::bytes(data, size);
    const int nl = raw.indexOf('\n');
    const QString expression = QString::fromUtf8(nl < 0 ? raw : raw.left(nl));
    const QByteArray file = nl < 0 ? QByteArray() : raw.mid(nl + 1);

    QStringList warnings;
    const auto aliases = visa::ResourceManager::parse_aliases(QString::fromUtf8(file), &warnings);
    try {
        for (const auto& [name, target] : aliases) {
            if (name.isEmpty() || target.isEmpty()) abort();
            (void)visa::matches(expression, name);
            (void)visa::matches(expression, target);
        }
        // "?*" matches every name.
        for (const auto& alias : aliases)
            if (!visa::matches(QStringLiteral("?*"), alias.first)) abort();
    } catch (const visa::VisaError& e) {
        if (e.code != QLatin1String("VI_ERROR_INV_EXPR")) abort();
    }

    // Through the manager, from a file; no USB devices (an empty sysfs folder).
    const QString path = fuzz::scratch_file(file, ".aliases");
    const visa::ResourceManager manager(path, QStringLiteral("/nonexistent-sysfs"),
                                        QStringLiteral("/nonexistent-dev"));
    try {
        const QStringList found = manager.list_resources(expression);
        if (found.size() > aliases.size()) abort();
    } catch (const visa::VisaError& e) {
        if (e.code != QLatin1String("VI_ERROR_INV_EXPR")) abort();
    }
    QFile::remove(path);
    return 0;
}
