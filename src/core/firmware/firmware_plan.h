#pragma once
// What the firmware updater decides, apart from its window: the device's facts from its INFO
// reply, each component's package and device side, which components "Update all" picks and in
// which order, and which activation each component gets. The command-line uploader and the
// updater window share it.
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/firmware/fwupd.h"

class JUVDevice;
class FirmwarePackage;

namespace fwupd {

struct DeviceFacts {
    QString type;
    QString code;  // board code
    std::optional<int> rev;  // nothing: the device is not supported
    QString serial;
    bool iap = false;  // in firmware update mode
};
DeviceFacts parse_device_facts(const QString& info_reply);

// One side (package or device) of a component, as the updater shows it.
struct Side {
    QString version;   // shown text ("N/A" when unknown)
    qint64 number = 0; // ver_to_int of the shown text
    uint32_t crc = 0;  // 0 when unknown
};
// "N/A" for absent, "0.0.0" and "255.255.255"; a text with blanks is cut to its last word.
QString shown_version(const std::optional<QString>& version);
Side make_side(const std::optional<QString>& version, uint32_t crc);

struct Component {
    QString name;
    Side package;
    Side device;
    bool enabled = true;
};
// The package counts as newer: a higher version, or equal versions with known, differing
// device checksum.
bool package_newer(const Component& c);
// "Update all": "IAP", then "UC", then the rest in row order; rows that are enabled and whose
// package is newer.
QStringList update_all_candidates(const QList<Component>& rows);

// Sinks for what activation routines show the operator.
struct ActivationContext {
    RestartWatch watch;
    std::function<void(const QString& text)> error;  // an error box
};

// The activation for a component on a board (K4410 when the code is empty); empty for the
// "FACT" components, which are not activated.
Activation activate_callback(const QString& dest, const QString& code,
                             const ActivationContext& context = {});
QString get_sid(JUVDevice& dev);

// Reads the device side of every component: VER, then each component's checksum.
struct DeviceState {
    DeviceFacts facts;
    QStringList parts;                  // VER's components in order, without "UKIT"
    QMap<QString, QString> versions;    // VER's values
    QMap<QString, uint32_t> crcs;       // ask_crc per component
};
DeviceState read_device_state(JUVDevice& dev);

// Rows for a device and an open package.
QList<Component> make_rows(const DeviceState& state, const FirmwarePackage* package);

}  // namespace fwupd

namespace fwupd {

// How one component of an update ended, for the end summary.
struct UpdateStep {
    QString component;
    enum Result { Done, Failed, Aborted } result = Done;
    QString detail;  // the failure's text (rich text), empty when done
};

// The end of an update, as the operator reads it. All done: "Update complete: UC 1.4.5, DISP
// 1.2.0" with the versions the unit reports now. Otherwise what failed and why, what was done
// and not started, and the unit's versions now ("N/A" for a component without valid firmware).
struct UpdateSummary {
    bool ok = true;
    QString title;
    QString text;  // rich text
};
UpdateSummary update_summary(const QList<UpdateStep>& steps, const QStringList& not_started,
                             const QList<std::pair<QString, QString>>& unit_now);

}  // namespace fwupd
