#pragma once
#include <QString>

#include "kpx_version.h"

// One product name for the title, the About box and --version.
inline const QString APP_NAME = QStringLiteral("Injection Locking Driver");
inline const QString APP_VER = QStringLiteral(KPX_VERSION);
inline const QString APP_TITLE = APP_NAME + QStringLiteral(" (") + APP_VER + QStringLiteral(")");
