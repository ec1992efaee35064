#pragma once
// Every image of an update is read and checked before the first one is uploaded, so that a
// bad entry late in the package cannot leave the unit half-updated.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class FirmwarePackage;

namespace fwupd {

// Bytes of flash set aside for a component's image. A unit cannot be asked for it, so these
// are the sizes of the boards we build; an unknown component gets the largest image a package
// may hold.
qint64 flash_capacity(const QString& component);

// The images of the chosen components, in the package's own bytes (CRC-32 checked). Fails with
// a PackageError that names the component and its entry when an image is missing, empty or
// larger than the component's flash.
QMap<QString, QByteArray> load_images(const FirmwarePackage& package, const QStringList& chosen);

}  // namespace fwupd
