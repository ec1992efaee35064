/*
 * Lists and opens instruments by combining an alias table with a scan of the usbtmc entries in
 * sysfs. The constructor reads the aliases once and collects problems as warnings instead of
 * throwing, while the USB devices are scanned again at each listing and for each name that is not
 * a socket. Opening a name first replaces an alias by its target, then tries the socket form, then
 * compares with the USB names just built. The alias path for the run is process-wide state behind
 * a mutex and has to be set before a default-constructed manager is created.
 */
#include "core/visa/resource_manager.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <mutex>

#include "core/visa/resource_expression.h"
#include "core/visa/socket_instrument.h"
#include "core/visa/usbtmc_instrument.h"
#include "core/visa/visa_error.h"

namespace visa {

namespace {

// A file that cannot be opened gives the same empty string as an empty one, so callers test the
// content. Trimming drops the newline that ends sysfs attributes.
QString read_line_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll()).trimmed();
}

[[noreturn]] void not_found(const QString& name) {
    throw VisaError(QStringLiteral("VI_ERROR_RSRC_NFOUND"),
                    QStringLiteral("Insufficient location information or the requested device "
                                   "or resource is not present in the system: %1")
                        .arg(name));
}

}  // namespace

const QString ResourceManager::kAliasSetting = QStringLiteral("visa_aliases");

namespace {

// The command line's alias file; written once at start, read by whichever thread looks.
std::mutex run_alias_mutex;
QString run_alias_path;

}  // namespace

void ResourceManager::set_run_alias_file(const QString& path) {
    std::lock_guard<std::mutex> lock(run_alias_mutex);
    run_alias_path = path;
}

QString ResourceManager::run_alias_file() {
    std::lock_guard<std::mutex> lock(run_alias_mutex);
    return run_alias_path;
}

namespace {

// The path for this run wins; the stored setting is consulted when that path is empty.
QString alias_file_of_this_run() {
    const QString named = ResourceManager::run_alias_file();
    return named.isEmpty() ? QSettings().value(ResourceManager::kAliasSetting).toString() : named;
}

}  // namespace

ResourceManager::ResourceManager() : ResourceManager(alias_file_of_this_run()) {}

ResourceManager::ResourceManager(const QString& alias_file, const QString& sysfs_root,
                                 const QString& dev_root)
    : sysfs_root_(sysfs_root), dev_root_(dev_root) {
    if (alias_file.isEmpty()) return;
    QFile f(alias_file);
    if (!f.open(QIODevice::ReadOnly)) {
        warnings_ << QStringLiteral("Cannot read VISA alias file %1: %2").arg(alias_file, f.errorString());
        return;
    }
    alias_list_ = parse_aliases(QString::fromUtf8(f.readAll()), &warnings_);
    // Names are stored in upper case for lookups that ignore case. When a name occurs twice, the
    // later line replaces the earlier target here, while alias_list_ keeps both entries in file
    // order.
    for (const auto& [name, target] : alias_list_) aliases_.insert(name.toUpper(), target);
}

QList<QPair<QString, QString>> ResourceManager::parse_aliases(const QString& text,
                                                             QStringList* warnings) {
    QList<QPair<QString, QString>> out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        // The first "=" splits the line, so a target may itself contain "=".
        const int eq = line.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? QString() : line.left(eq).trimmed();
        const QString target = eq < 0 ? QString() : line.mid(eq + 1).trimmed();
        if (name.isEmpty() || target.isEmpty()) {
            // The number is counted from 1, with blank and comment lines included, to agree with a
            // text editor.
            if (warnings) *warnings << QStringLiteral("Alias line %1 is not NAME = RESOURCE").arg(i + 1);
            continue;
        }
        out.append({name, target});
    }
    return out;
}

QList<ResourceManager::UsbDevice> ResourceManager::usb_devices() const {
    QList<UsbDevice> out;
    const QDir root(sysfs_root_);
    // Sorting by name is textual: usbtmc10 comes before usbtmc2.
    const QStringList entries =
        root.entryList({QStringLiteral("usbtmc*")}, QDir::Dirs | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    for (const QString& entry : entries) {
        // <class>/usbtmcN/device is the USB interface; its parent folder is the USB device.
        const QString interface_dir = root.filePath(entry + QStringLiteral("/device"));
        // The ".." is left for the system to resolve, because "device" is a symbolic link.
        // Shortening the path as text would lead back to the usbtmcN folder instead of the USB
        // device.
        const QString device_dir = interface_dir + QStringLiteral("/..");
        bool ok_v = false, ok_p = false;
        const uint vid = read_line_file(device_dir + QStringLiteral("/idVendor")).toUInt(&ok_v, 16);
        const uint pid = read_line_file(device_dir + QStringLiteral("/idProduct")).toUInt(&ok_p, 16);
        // Without both ids no resource name can be built, so the entry is left out. An empty or
        // missing file fails the conversion too.
        if (!ok_v || !ok_p) continue;
        QString serial = read_line_file(device_dir + QStringLiteral("/serial"));
        if (serial.isEmpty()) serial = QStringLiteral("NONE");
        // An attribute that is missing or does not parse gives 0, which is treated as the first
        // interface and left out of the name.
        const int interface_no =
            read_line_file(interface_dir + QStringLiteral("/bInterfaceNumber")).toInt(nullptr, 16);
        // Pads to four upper-case digits, so 0x101 becomes "0101"; the "0x" is added afterwards
        // and stays in lower case.
        const auto hex4 = [](uint v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper(); };
        QString name = QStringLiteral("USB0::0x%1::0x%2::%3").arg(hex4(vid), hex4(pid), serial);
        if (interface_no != 0) name += QStringLiteral("::%1").arg(interface_no);
        out.append({name + QStringLiteral("::INSTR"), QDir(dev_root_).filePath(entry)});
    }
    return out;
}

QStringList ResourceManager::list_resources(const QString& expression) const {
    QStringList out;
    for (const auto& alias : alias_list_) {
        // The contains() test lists a repeated alias once, and also hides a USB device whose name
        // equals an alias listed before it.
        if (matches(expression, alias.first) && !out.contains(alias.first)) out << alias.first;
    }
    for (const UsbDevice& d : usb_devices()) {
        if (matches(expression, d.resource) && !out.contains(d.resource)) out << d.resource;
    }
    return out;
}

std::optional<QString> ResourceManager::alias_target(const QString& name) const {
    const auto it = aliases_.find(name.trimmed().toUpper());
    if (it == aliases_.end()) return std::nullopt;
    return it.value();
}

std::shared_ptr<Instrument> ResourceManager::open_resource(const QString& name,
                                                           int timeout_ms) const {
    QString target = name.trimmed();
    // Replaced once: a target that is itself an alias is not looked up again.
    if (const auto aliased = alias_target(target)) target = *aliased;

    // The board number is optional, and the host may not contain a colon, so a numeric IPv6
    // address does not match.
    static const QRegularExpression socket_re(
        QStringLiteral("\\ATCPIP\\d*::([^:]+)::(\\d+)::SOCKET\\z"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = socket_re.match(target);
    if (m.hasMatch()) {
        bool ok = false;
        const uint port = m.captured(2).toUInt(&ok);
        // The pattern accepts digits of any length; ok is false when they overflow, and the range
        // check protects the cast to 16 bits.
        if (!ok || port == 0 || port > 65535) not_found(name);
        // The session gets the name the caller gave, not the alias target, so its connection
        // errors show the name the user knows.
        return std::make_shared<SocketInstrument>(name, m.captured(1), static_cast<quint16>(port),
                                                  timeout_ms);
    }
    for (const UsbDevice& d : usb_devices()) {
        if (d.resource.compare(target, Qt::CaseInsensitive) == 0)
            return std::make_shared<UsbtmcInstrument>(name, d.device_file, timeout_ms);
    }
    not_found(name);
}

}  // namespace visa
