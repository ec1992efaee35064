/*
 * Builds data file paths. The constants are computed during static initialisation, so
 * KPX_RESOURCE_DIR must be in the environment at program start to affect them, while resource_path
 * reads it at each call.
 */
#include "core/program/resources.h"

#include <QDir>

#include "core/program/install_layout.h"

namespace {

QString resource_dir() {
    const QString env = qEnvironmentVariable("KPX_RESOURCE_DIR");
    if (!env.isEmpty()) return env;
    return this_program_layout().data_dir;
}

}  // namespace

QString resource_path(const QString& file_name) { return QDir(resource_dir()).filePath(file_name); }

const QString LOGO_LARGE = resource_path(QStringLiteral("logo.png"));
const QString ICON_REGULAR = resource_path(QStringLiteral("juvitek_ico.png"));
const QString LOADING_STILLS = resource_path(QStringLiteral("roller.png"));
