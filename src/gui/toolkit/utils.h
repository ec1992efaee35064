#pragma once
// The toolkit's launcher: creates the Qt application, obtains a connected device (from the
// command line or through the discoverer), offers the firmware updater when the device is in
// firmware update mode, opens the program's window and runs the event loop.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/firmware/file_crc.h"  // crc32 belongs to this module as well
#include "core/program/command_line.h"

class JUVDevice;
class QApplication;
class QWidget;

namespace juvui {

// Thrown by a window's constructor (or anything the launcher runs) to end the program with
// `status` on purpose, for example after the firmware updater that an outdated device needs.
// The launcher ends with that status and shows no "Failed to initialise" box.
class AppExit : public std::exception {
public:
    explicit AppExit(int status) : status(status) {}
    const char* what() const noexcept override { return "application exit requested"; }
    int status;
};

// Connection options handed unchanged to every JUVDevice the launcher opens and to the
// discoverer.
struct ConnectOptions {
    std::optional<int> port;
    QString min_version;
};

struct DiscoverRequest {
    QString filter;
    double timeout = 1.0;
    QString msg;
    QString title;
    ConnectOptions connection;
};

// Seam for the discoverer dialog: returns the connected device the operator chose, or null.
// Unset, the launcher opens the discoverer dialog (tests set it to answer without a dialog).
using DiscoverDevice = std::function<std::shared_ptr<JUVDevice>(const DiscoverRequest&)>;
inline DiscoverDevice discover_device;

// Seam for the firmware updater window: runs it modally on the device until it is closed.
// Unset, the launcher opens the toolkit's FirmwareUI.
using FirmwareUpdater = std::function<void(std::shared_ptr<JUVDevice>, QWidget* parent)>;
inline FirmwareUpdater run_firmware_updater;

// Runs the firmware updater (the seam when set), modal, until it is closed.
void launch_firmware_updater(const std::shared_ptr<JUVDevice>& device, QWidget* parent);

struct LaunchOptions {
    QString filter;         // device-type filter for discovery ("KPX")
    QString attempt;        // address tried quietly before the discoverer opens
    bool debug = false;     // the launcher's own logger at DEBUG
    double timeout = 1.0;   // connection timeout, seconds
    bool check_IAP = true;  // offer the firmware updater for a device in update mode
    QVariantMap params;     // further arguments for the window
    QString msg;            // discoverer message
    QString title;          // discoverer title
    ConnectOptions connection;
    // Further "--" flags the window takes; each one given is passed in `params` under its name
    // without the dashes, as true.
    QStringList flags;
    QString usage;    // printed by --help (after the program name)
    QString version;  // printed by --version
};

// What the launcher opens: the window's class name (the application name, which decides where
// the settings live), whether its constructor takes the internal-mode flag "juv", and a
// factory for it.
struct WindowType {
    QString name;
    bool takes_juv = false;
    std::function<std::unique_ptr<QWidget>(std::shared_ptr<JUVDevice>, const QVariantMap&)> create;
};

// Creates the Qt application (an existing one is reused, as in tests), opens the device and
// the window and runs the event loop. Returns the exit status: the event loop's, 1 when no
// device was chosen or it stays in firmware update mode, 1 when the window cannot be created.
int cmdline_start(int argc, char** argv, const WindowType& window, LaunchOptions options = {});

// The launcher without a window: the Qt application (null when one existed already) and the
// device (null for the address "-"). Nothing when no device was chosen (exit status 1).
struct Launched {
    std::unique_ptr<QApplication> app;
    std::shared_ptr<JUVDevice> dev;
    CommandLine command_line;
};
std::optional<Launched> cmdline_connect(int argc, char** argv, LaunchOptions options = {});

// The maker's web site ("website" setting); the online manual and the organisation domain
// come from it.
QString maker_web_site();

}  // namespace juvui

// true when the device is (still) in firmware update mode after the offer of the updater.
// A device whose INFO reply holds "DXL" is never offered the update.
bool offer_IAP_FWUPD(const std::shared_ptr<JUVDevice>& device, QWidget* parent = nullptr);
