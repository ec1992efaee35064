#pragma once
#include <QString>

// One product name for the title, the About box and --version.
inline const QString APP_NAME = QStringLiteral("Injection Locking Driver");
inline const QString APP_VER = QStringLiteral("0.9.4");
inline const QString APP_TITLE = APP_NAME + QStringLiteral(" (") + APP_VER + QStringLiteral(")");
