/*
 * Splits the command line into the server's own options and the arguments handed on to Tango, and
 * refuses combinations it cannot serve. parse_options walks the arguments once and only collects;
 * checks that concern several options follow the loop, so the order of those options does not
 * matter. Each end point goes through endpoint_ip, which insists on one explicit IP address.
 * Problems are thrown as UsageError, which main prints before it exits with status 2.
 */
#include "server_options.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

// "giop:tcp:IP:PORT" (IPv4 or [IPv6]); the IP, or throws.
QString endpoint_ip(const QString& endpoint) {
    // The address is either bracketed or free of colons, so the last colon surely precedes the
    // port: giop:tcp:[::1]:10000 yields "[::1]" and "10000". An empty address matches too and gets
    // the more helpful message below.
    static const QRegularExpression form(
        QStringLiteral("^giop:tcp:(\\[[^\\]]*\\]|[^:\\[\\]]*):(\\d*)$"));
    const auto m = form.match(endpoint);
    if (!m.hasMatch())
        throw UsageError(QStringLiteral("end point \"%1\" is not giop:tcp:IP:PORT").arg(endpoint));
    QString ip = m.captured(1);
    // QHostAddress takes IPv6 without brackets: "[::1]" has 5 characters, and mid(1, 3) leaves
    // "::1".
    if (ip.startsWith(QLatin1Char('['))) ip = ip.mid(1, ip.size() - 2);
    // QHostAddress parses literal addresses and looks no names up, so "localhost" gives a null
    // address and is refused.
    const QHostAddress address(ip);
    if (ip.isEmpty() || address.isNull())
        throw UsageError(QStringLiteral("end point \"%1\" needs an explicit IP address "
                                        "(for example giop:tcp:127.0.0.1:10000)")
                             .arg(endpoint));
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6)
        throw UsageError(QStringLiteral("end point \"%1\" would listen on all interfaces: "
                                        "give the one address to listen on")
                             .arg(endpoint));
    return ip;
}

}  // namespace

const QString kUnixPermissionOption = QStringLiteral("-ORBunixTransportPermission");
// An octal file mode: read and write for the owner, nothing for group and others.
const QString kUnixPermission = QStringLiteral("0600");

QString usage_text() {
    return QStringLiteral(
        "Usage: kpx-tango INSTANCE [--address ADDRESS] [Tango options]\n"
        "Serves one laser driver as a device of the class KPXDriver.\n"
        "  INSTANCE            the server's instance name\n"
        "  --address ADDRESS   the driver: COMn, USB, /dev/..., host or host:port (as kpx_app\n"
        "                      takes it); without it the device property Address is read\n"
        "  --help              show this help\n"
        "  --version           show the version\n"
        "Without a database:\n"
        "  kpx-tango INSTANCE --address 127.0.0.1:7802 -nodb -dlist lab/kpx/1 \\\n"
        "      -ORBendPoint giop:tcp:127.0.0.1:10000\n"
        "The end point must name the IP address to listen on; the server listens there only,\n"
        "and on a Unix socket under /tmp/omni-USER/ that only its own user may use.\n"
        "With a file database instead: -file=FILE (devices, properties and attribute\n"
        "configuration, rewritten by the server).\n"
        "Exit status: 0 after an orderly stop (SIGTERM), 1 on failure, 2 on a usage error.\n");
}

ServerOptions parse_options(const QStringList& args) {
    ServerOptions o;
    bool nodb = false;
    bool dlist = false;
    int devices = 0;
    QStringList endpoints;
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h") || a == QLatin1String("-?")) {
            // Returns at once, ahead of the checks after the loop, so help and version work
            // without an instance name.
            o.help = true;
            return o;
        }
        if (a == QLatin1String("--version")) {
            o.version = true;
            return o;
        }
        if (a == QLatin1String("--address")) {
            if (i + 1 >= args.size()) throw UsageError(QStringLiteral("--address needs a value"));
            o.address = args[++i];
            if (o.address->isEmpty()) throw UsageError(QStringLiteral("--address is empty"));
            continue;
        }
        if (a.startsWith(QLatin1String("--address="))) {
            // The prefix "--address=" is 10 characters long, so "--address=COM3" leaves "COM3". A
            // repeated option replaces the earlier value.
            o.address = a.mid(10);
            if (o.address->isEmpty()) throw UsageError(QStringLiteral("--address is empty"));
            continue;
        }
        // -nodb and -dlist are only noted here; they fall through to rest, because Tango needs
        // them as well.
        if (a == QLatin1String("-nodb")) nodb = true;
        if (a == QLatin1String("-dlist")) {
            dlist = true;
            // value() gives an empty text past the end, which counts as 0 devices; "a/b/1,a/b/2"
            // counts as 2, and several -dlist options add up.
            devices += args.value(i + 1).split(QLatin1Char(','), Qt::SkipEmptyParts).size();
        }
        if (a == QLatin1String("-ORBendPoint")) {
            if (i + 1 >= args.size())
                throw UsageError(QStringLiteral("-ORBendPoint needs a value"));
            // Kept twice: in endpoints for the check after the loop, and in rest for Tango,
            // unchanged.
            endpoints << args[i + 1];
            rest << a << args[i + 1];
            ++i;
            continue;
        }
        // The instance comes before the control system's own options.
        if (o.instance.isEmpty() && rest.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            // Once rest holds something, a plain word is taken as an option's value: in "-dlist
            // lab/kpx/1" the device name does not become the instance.
            o.instance = a;
            continue;
        }
        rest << a;
    }
    if (o.instance.isEmpty()) throw UsageError(QStringLiteral("no instance name given"));
    for (const QString& e : endpoints) {
        const QString ip = endpoint_ip(e);
        // With several end points all are checked, but the first one's address is the one main
        // reports as ready.
        if (o.listen_ip.isEmpty()) o.listen_ip = ip;
    }
    // Counts only devices named by -dlist; those listed in a database are counted later, in
    // KPXDriverClass::device_factory.
    if (o.address && devices > 1)
        throw UsageError(
            QStringLiteral("--address names one driver: serve one device with it, "
                           "or give each device its own property Address"));
    // Without a database nothing else can supply the device name, the end point to reach it at or
    // the driver's address, so all three must be on the command line.
    if (nodb) {
        if (!dlist) throw UsageError(QStringLiteral("-nodb needs -dlist DEVICE"));
        if (endpoints.isEmpty())
            throw UsageError(QStringLiteral(
                "-nodb needs -ORBendPoint giop:tcp:IP:PORT with the IP address to listen on"));
        if (!o.address)
            throw UsageError(QStringLiteral("-nodb needs --address (there is no device property)"));
    }
    // libtango always adds omniORB's local transport, a Unix socket under /tmp/omni-USER/,
    // which omniORB makes writable by everyone: any local user could call the device through
    // it. It cannot be switched off from here, so only the server's own user may connect.
    if (!rest.contains(kUnixPermissionOption)) rest << kUnixPermissionOption << kUnixPermission;
    // The first entry takes the place of argv[0], and Tango expects the instance name right after
    // it.
    o.tango_args << QStringLiteral("kpx-tango") << o.instance << rest;
    return o;
}
