#pragma once
// Options with a value ("--name VALUE" or "--name=VALUE") that a program takes out of its
// command line before the launcher reads the rest.
#include <QString>
#include <QStringList>
#include <optional>

namespace juvui {

// Removes every "OPTION VALUE" and "OPTION=VALUE" from the arguments and returns the last value
// given. An OPTION without a value is removed and ignored.
std::optional<QString> take_option_value(QStringList& arguments, const QString& option);

// The same over main()'s arguments (argv[0] is kept), which are compacted in place: argc
// shrinks and the remaining arguments keep their order and their own storage.
std::optional<QString> take_option_value(int& argc, char** argv, const QString& option);

}  // namespace juvui
