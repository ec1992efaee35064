#pragma once
// The command line of kpx-tango: INSTANCE [--address ADDRESS] [control-system options].
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

struct ServerOptions {
    bool help = false;
    bool version = false;
    QString instance;
    std::optional<QString> address;  // none: the device property "Address"
    // What the control system's runtime gets: the program, the instance and its own options.
    QStringList tango_args;
    // The address the server listens on, from -ORBendPoint giop:tcp:IP:PORT (empty if none).
    QString listen_ip;
};

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& why) : std::runtime_error(why.toStdString()) {}
};

// `args` without the program name. Throws UsageError. Without a database (-nodb) a device
// list (-dlist) and an end point with an explicit IP address are required; an end point
// without an address, or with 0.0.0.0, is refused in every mode, so that the server never
// opens a socket on all interfaces by accident. --address serves one device only: one address
// names one driver.
ServerOptions parse_options(const QStringList& args);

QString usage_text();

// The permission of omniORB's Unix socket, added to the runtime's options unless given.
extern const QString kUnixPermissionOption;  // "-ORBunixTransportPermission"
extern const QString kUnixPermission;        // "0600": the server's own user only
