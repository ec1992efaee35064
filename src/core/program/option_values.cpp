/*
 * Takes one option and its values out of an argument list, the last value winning. The argc/argv
 * overload runs the list version on a copy and then repeats the removals on the pointer array.
 */
#include "core/program/option_values.h"

namespace juvui {

std::optional<QString> take_option_value(QStringList& arguments, const QString& option) {
    std::optional<QString> value;
    const QString with_value = option + QLatin1Char('=');
    for (int i = 0; i < arguments.size();) {
        const QString& arg = arguments.at(i);
        if (arg == option) {
            if (i + 1 < arguments.size()) {
                // The next argument is the value whatever it looks like, even with leading dashes.
                // It is removed before the option so that index i still fits.
                value = arguments.at(i + 1);
                arguments.removeAt(i + 1);
            }
            arguments.removeAt(i);
        } else if (arg.startsWith(with_value)) {
            value = arg.mid(with_value.size());
            arguments.removeAt(i);
        } else {
            ++i;
        }
    }
    return value;
}

std::optional<QString> take_option_value(int& argc, char** argv, const QString& option) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const int before = arguments.size();
    const auto value = take_option_value(arguments, option);
    if (arguments.size() == before) return value;
    // Keep the remaining arguments' own storage, in their order.
    int out = 1;
    int next = 0;
    // The remaining list is a subsequence of argv, so matching by text in order finds every entry;
    // `out` never passes i, so no unread pointer is overwritten.
    for (int i = 1; i < argc && next < arguments.size(); ++i) {
        if (QString::fromLocal8Bit(argv[i]) == arguments.at(next)) {
            argv[out++] = argv[i];
            ++next;
        }
    }
    for (int i = out; i < argc; ++i) argv[i] = nullptr;
    argc = out;
    return value;
}

}  // namespace juvui
