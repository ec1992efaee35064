/*
 * Settles which wavemeter the program works with. The take_wavemeter_option pair strips the option
 * from the command line and hands back its value; choose_wavemeter then tries that address, or the
 * stored setting when the option was absent, and falls back to the discoverer. wavemeter_chooser
 * packs these inputs into a callable, so the connection is made only when that is called.
 */
#include "app/qnt_connect.h"

#include <QSettings>

#include "juvlog/log.h"
#include "juvui/juvui_msgbox.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.qnt_connect");
    return l;
}

}  // namespace

std::optional<QString> take_wavemeter_option(QStringList& arguments) {
    std::optional<QString> address;
    const QString with_value = WAVEMETER_OPTION + QLatin1Char('=');
    // The index moves only past kept arguments, since a removal brings the next one to i. With the
    // option given twice the later value wins; as the last word, without a value, it is removed
    // and sets nothing.
    for (int i = 0; i < arguments.size();) {
        const QString& arg = arguments.at(i);
        if (arg == WAVEMETER_OPTION) {
            if (i + 1 < arguments.size()) {
                address = arguments.at(i + 1);
                arguments.removeAt(i + 1);
            }
            arguments.removeAt(i);
        } else if (arg.startsWith(with_value)) {
            address = arg.mid(with_value.size());
            arguments.removeAt(i);
        } else {
            ++i;
        }
    }
    return address;
}

std::optional<QString> take_wavemeter_option(int& argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const auto address = take_wavemeter_option(arguments);
    if (!address) return address;
    // Keep the remaining arguments' own storage, in their order.
    int out = 1;
    int next = 0;
    for (int i = 1; i < argc && next < arguments.size(); ++i) {
        // The remaining list is a subsequence of argv, so one pass matches it in order. From "app
        // OPT x y" the list is "y": argv becomes app, y and argc 2, with the freed slots set to
        // null.
        if (QString::fromLocal8Bit(argv[i]) == arguments.at(next)) {
            argv[out++] = argv[i];
            ++next;
        }
    }
    for (int i = out; i < argc; ++i) argv[i] = nullptr;
    argc = out;
    return address;
}

std::shared_ptr<JUVDevice> choose_wavemeter(const std::optional<QString>& address, QWidget* parent,
                                            const DiscoverFunction& run_discoverer) {
    QString named = address.value_or(QString()).trimmed();
    // An option given with an empty value skips the setting and goes straight to the discoverer.
    if (!address) named = QSettings().value(WAVEMETER_SETTING).toString().trimmed();
    if (named == QLatin1String("-")) {
        juvlog::info(logger(), QStringLiteral("No wavemeter requested"));
        return nullptr;
    }
    if (!named.isEmpty()) {
        try {
            return std::make_shared<JUVDevice>(named);
        } catch (const std::exception& e) {
            juvlog::exception(logger(), QStringLiteral("Wavemeter %1 failed to connect").arg(named), e);
            msgbox_critical(QStringLiteral("Failed to connect to wavemeter %1:<br>%2")
                                .arg(named.toHtmlEscaped(), error_text(e).toHtmlEscaped()),
                            parent);
        }
    }
    // A failed connection also arrives here, after its message.
    if (!run_discoverer) return nullptr;
    DiscoverOptions options;
    options.msg = WAVEMETER_MESSAGE;
    return run_discoverer(QStringList{WAVEMETER_FILTER}, parent, options);
}

WavemeterChooser wavemeter_chooser(std::optional<QString> address, QWidget* parent,
                                   DiscoverFunction run_discoverer) {
    return [address = std::move(address), parent, run_discoverer = std::move(run_discoverer)] {
        return choose_wavemeter(address, parent, run_discoverer);
    };
}
