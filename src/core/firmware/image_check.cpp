/*
 * Reads the chosen images into memory as one batch: the first missing, empty or oversized one
 * throws, so the caller gets the complete map or nothing.
 */
#include "core/firmware/image_check.h"

#include "core/firmware/firmware_package.h"

namespace fwupd {

qint64 flash_capacity(const QString& component) {
    // Shifts by 20 count MiB and by 10 KiB: 2 << 20 is 2097152 bytes, 256 << 10 is 262144.
    if (component == QLatin1String("UC")) return 2 << 20;
    if (component == QLatin1String("IAP")) return 256 << 10;
    if (component == QLatin1String("DISP")) return 16 << 20;
    return MAX_IMAGE_SIZE;
}

QMap<QString, QByteArray> load_images(const FirmwarePackage& package, const QStringList& chosen) {
    QMap<QString, QByteArray> images;
    for (const QString& name : chosen) {
        const QString file = package.getFilename(name);
        if (file.isEmpty())
            throw PackageError(QStringLiteral("The package has no image for %1").arg(name));
        const QByteArray data = package.getData(name);
        if (data.isEmpty())
            throw PackageError(
                QStringLiteral("Image %1 for %2 is empty").arg(package.folder() + file, name));
        // An image that fills its flash exactly passes; one byte more is refused.
        if (data.size() > flash_capacity(name)) {
            throw PackageError(
                QStringLiteral("Image %1 for %2 is %3 bytes, more than the %4 bytes of its flash")
                    .arg(package.folder() + file, name)
                    .arg(data.size())
                    .arg(flash_capacity(name)));
        }
        // Keyed by component, so a name chosen twice still yields one entry.
        images[name] = data;
    }
    return images;
}

}  // namespace fwupd
