#include "core/program/resources.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Works before the Qt application exists, so the constants below can be plain values.
QString executable_dir() {
#ifdef Q_OS_LINUX
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
#else
    return QString();
#endif
}

QString resource_dir() {
    const QString env = qEnvironmentVariable("KPX_RESOURCE_DIR");
    if (!env.isEmpty()) return env;
    const QString exe_dir = executable_dir();
    if (!exe_dir.isEmpty()) {
        const QString beside = QDir(exe_dir).filePath(QStringLiteral("resources"));
        if (QFileInfo(beside).isDir()) return beside;
    }
    return QStringLiteral(KPX_RESOURCE_DIR);
}

}  // namespace

QString resource_path(const QString& file_name) { return QDir(resource_dir()).filePath(file_name); }

const QString LOGO_LARGE = resource_path(QStringLiteral("logo.png"));
const QString ICON_REGULAR = resource_path(QStringLiteral("juvitek_ico.png"));
const QString LOADING_STILLS = resource_path(QStringLiteral("roller.png"));
