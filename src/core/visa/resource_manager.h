#pragma once
// Finds and opens VISA resources without a vendor VISA library: USB instruments served by the
// Linux usbtmc driver, raw TCP sockets ("TCPIP0::host::port::SOCKET"), and aliases read from
// an alias file that give any of these a second name, so that a simulated analyser on a socket
// can be listed as "USB0::0x17E7::0x0101::SIM::INSTR".
//
// Alias file: one "NAME = RESOURCE" per line; blank lines and lines starting with "#" or ";"
// are skipped.
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/visa/instrument.h"

namespace visa {

class ResourceManager {
public:
    // The QSettings key naming the alias file.
    static const QString kAliasSetting;  // "visa_aliases"

    // Reads the alias file named for this run (set_run_alias_file), else the one named by the
    // setting (none when both are empty).
    ResourceManager();
    // An alias file named on the command line: used instead of the setting for the rest of the
    // run, and never stored. Set it before any worker looks for instruments.
    static void set_run_alias_file(const QString& path);
    static QString run_alias_file();
    // Reads the given alias file (none when empty); `sysfs_root` lets tests provide a fake
    // /sys/class/usbmisc tree.
    explicit ResourceManager(const QString& alias_file,
                             const QString& sysfs_root = QStringLiteral("/sys/class/usbmisc"),
                             const QString& dev_root = QStringLiteral("/dev"));

    // Every resource whose name (or alias) matches the expression: the aliases in file order,
    // then the USB instruments found. Throws VisaError for a malformed expression.
    QStringList list_resources(const QString& expression = QStringLiteral("?*::INSTR")) const;
    // Opens a resource by name or alias; throws VisaError when it is unknown or cannot be
    // opened.
    std::shared_ptr<Instrument> open_resource(const QString& name,
                                              int timeout_ms = Instrument::kDefaultTimeoutMs) const;

    const QMap<QString, QString>& aliases() const { return aliases_; }
    // Problems met while reading the alias file (unreadable, malformed lines).
    const QStringList& warnings() const { return warnings_; }

    // Parses the alias text; malformed lines go to `warnings`.
    static QList<QPair<QString, QString>> parse_aliases(const QString& text, QStringList* warnings);

private:
    struct UsbDevice {
        QString resource;     // "USB0::0x17E7::0x0101::SERIAL::INSTR"
        QString device_file;  // "/dev/usbtmc0"
    };
    QList<UsbDevice> usb_devices() const;
    std::optional<QString> alias_target(const QString& name) const;

    QString sysfs_root_;
    QString dev_root_;
    QList<QPair<QString, QString>> alias_list_;
    QMap<QString, QString> aliases_;  // upper-case name -> target
    QStringList warnings_;
};

}  // namespace visa
