#include "core/program/command_line.h"

namespace juvui {

CommandLine parse_command_line(QStringList args, bool remove_juv, const QStringList& flags) {
    CommandLine cl;
    cl.juv = args.contains(QStringLiteral("--juv"));
    if (remove_juv) args.removeOne(QStringLiteral("--juv"));
    cl.help = args.removeAll(QStringLiteral("--help")) + args.removeAll(QStringLiteral("-h")) > 0;
    cl.version = args.removeAll(QStringLiteral("--version")) > 0;
    for (const QString& flag : flags)
        if (args.removeAll(flag) > 0) cl.flags << flag;
    if (!args.isEmpty()) {
        // Never taken for a host name: "--hlep" must not start a connection or a network scan.
        if (args.first().startsWith(QLatin1String("--"))) {
            cl.error = QStringLiteral("unknown option ") + args.first();
            return cl;
        }
        cl.address = args.takeFirst();
    }
    cl.qt_args = args;
    return cl;
}

}  // namespace juvui
