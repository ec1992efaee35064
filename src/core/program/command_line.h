#pragma once
// The launcher's command line, parsed without a Qt application.
#include <QString>
#include <QStringList>
#include <optional>

namespace juvui {

// The command line after the program name: the first argument is the device address ("-":
// no device and no discovery), the rest go to the Qt application. `remove_juv` takes the first
// "--juv" out before the address is picked; "--help" ("-h"), "--version" and the window's
// `flags` are taken out wherever they stand. An address that begins with "--" is an unknown
// option, and so is any option after the address that is not one of Qt's (a second plain
// argument is unexpected): `error` says so, and nothing is connected.
struct CommandLine {
    std::optional<QString> address;
    bool juv = false;
    bool help = false;
    bool version = false;
    QStringList flags;    // the window's flags that were given
    QString error;        // an unknown option; empty when the command line is usable
    QStringList qt_args;  // without the program name
};
CommandLine parse_command_line(QStringList args, bool remove_juv, const QStringList& flags = {});

}  // namespace juvui
