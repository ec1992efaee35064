#include "core/program/install_layout.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool inside(const QString& dir, const QString& tree) {
    if (dir.isEmpty() || tree.isEmpty()) return false;
    const QString t = QDir::cleanPath(tree);
    const QString d = QDir::cleanPath(dir);
    return d == t || d.startsWith(t + QLatin1Char('/'));
}

// Works before the Qt application exists (the logging is set up first).
QString executable_dir() {
#ifdef Q_OS_LINUX
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
#else
    return QString();
#endif
}

}  // namespace

ProgramLayout program_layout(const LayoutInputs& in) {
    ProgramLayout layout;
    const QString installed_data =
        QDir::cleanPath(in.exe_dir + QStringLiteral("/../share/") + KPX_DATA_NAME);
    // An installed tree may sit inside the build tree (cmake --install --prefix build/stage):
    // its data folder decides first.
    layout.installed = QFileInfo(installed_data).isDir() || !inside(in.exe_dir, in.build_tree);
    if (!layout.installed) {
        layout.data_dir = in.source_resources;
        layout.log_dir = QStringLiteral("logs");
        return layout;
    }
    layout.data_dir = installed_data;
    // The XDG base directory rules: a relative $XDG_STATE_HOME is invalid and ignored.
    const QString state = !in.xdg_state_home.isEmpty() && QDir::isAbsolutePath(in.xdg_state_home)
                              ? in.xdg_state_home
                              : in.home + QStringLiteral("/.local/state");
    layout.log_dir = QDir::cleanPath(state + QLatin1Char('/') + KPX_DATA_NAME + "/logs");
    return layout;
}

const ProgramLayout& this_program_layout() {
    static const ProgramLayout layout = program_layout(
        {executable_dir(), QStringLiteral(KPX_BUILD_TREE), QStringLiteral(KPX_RESOURCE_DIR),
         qEnvironmentVariable("XDG_STATE_HOME"), QDir::homePath()});
    return layout;
}
