#include "core/program/command_line.h"

#include <QSet>

namespace juvui {

namespace {

// Qt's own command-line options (one or two dashes), those that take a value and those that
// do not.
const QSet<QString>& qt_options_with_value() {
    static const QSet<QString> names = {
        QStringLiteral("platform"),     QStringLiteral("platformpluginpath"),
        QStringLiteral("platformtheme"), QStringLiteral("plugin"),
        QStringLiteral("qwindowgeometry"), QStringLiteral("qwindowicon"),
        QStringLiteral("qwindowtitle"), QStringLiteral("session"),
        QStringLiteral("style"),        QStringLiteral("stylesheet"),
        QStringLiteral("display"),      QStringLiteral("geometry"),
        QStringLiteral("title"),        QStringLiteral("name"),
        QStringLiteral("visual"),       QStringLiteral("fontengine")};
    return names;
}

const QSet<QString>& qt_flags() {
    static const QSet<QString> names = {QStringLiteral("reverse"), QStringLiteral("widgetcount"),
                                        QStringLiteral("sync"),    QStringLiteral("nograb"),
                                        QStringLiteral("dograb"),  QStringLiteral("testability")};
    return names;
}

// The first argument of `args` that is neither a Qt option nor a Qt option's value.
QString first_unknown(const QStringList& args) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) return arg;
        QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
        const int equals = name.indexOf(QLatin1Char('='));
        if (equals >= 0) {
            if (!qt_options_with_value().contains(name.left(equals))) return arg;
            continue;
        }
        if (qt_flags().contains(name)) continue;
        if (!qt_options_with_value().contains(name)) return arg;
        ++i;  // its value
    }
    return QString();
}

}  // namespace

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
    // After the address only Qt's options may follow: "ADDRESS --bogus" is as wrong as
    // "--bogus ADDRESS".
    const QString unknown = first_unknown(args);
    if (!unknown.isEmpty()) {
        cl.error = (unknown.startsWith(QLatin1Char('-')) ? QStringLiteral("unknown option ")
                                                         : QStringLiteral("unexpected argument ")) +
                   unknown;
        cl.address.reset();
        return cl;
    }
    cl.qt_args = args;
    return cl;
}

}  // namespace juvui
