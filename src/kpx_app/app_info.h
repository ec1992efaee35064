#pragma once
#include <QString>

inline const QString APP_VER = QStringLiteral("0.9.4");
inline const QString APP_TITLE = QStringLiteral("Injection Locking Driver (") + APP_VER + QStringLiteral(")");
