#pragma once
// Points the application's settings at a fresh temporary folder, so tests never touch the
// user's configuration.
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

class SettingsSandbox {
public:
    SettingsSandbox() {
        QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
        QCoreApplication::setApplicationName(QStringLiteral("KPXApp"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};
