#pragma once
// Paths of the program's data files (icon, logo, busy animation).
#include <QString>

// The file name joined to the folder holding the program's data files: the environment
// variable KPX_RESOURCE_DIR when set, else PREFIX/share/kpx-suite for an installed program,
// else the source tree's resources folder (development runs; see install_layout.h).
QString resource_path(const QString& file_name);

extern const QString LOGO_LARGE;      // .../logo.png
extern const QString ICON_REGULAR;    // .../juvitek_ico.png
extern const QString LOADING_STILLS;  // .../roller.png
