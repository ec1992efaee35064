/*
 * Turns an optional address into an open wavemeter or a null pointer. choose_wavemeter settles on
 * one name and opens it directly, and falls back on the run_discoverer callback, by default
 * discover_wavemeter. wavemeter_chooser binds the arguments into a callable, so nothing is opened
 * until that is called.
 */
#include "kpx_app/qnt_connect.h"

#include <QSettings>

#include "core/program/option_values.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "gui/toolkit/utils.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.qnt_connect");
    return l;
}

}  // namespace

std::optional<QString> take_wavemeter_option(QStringList& arguments) {
    return juvui::take_option_value(arguments, WAVEMETER_OPTION);
}

std::optional<QString> take_wavemeter_option(int& argc, char** argv) {
    return juvui::take_option_value(argc, argv, WAVEMETER_OPTION);
}

std::shared_ptr<JUVDevice> discover_wavemeter(const DeviceFilter& filter, QWidget* parent,
                                              const DiscoverOptions& options) {
    // On this path `filter` and `parent` go unused: the request carries WAVEMETER_FILTER whatever
    // the caller passed.
    if (juvui::discover_device) {
        juvui::DiscoverRequest request;
        request.filter = WAVEMETER_FILTER;
        request.msg = options.msg;
        request.title = options.title;
        return juvui::discover_device(request);
    }
    return discover(filter, parent, options);
}

std::shared_ptr<JUVDevice> choose_wavemeter(const std::optional<QString>& address, QWidget* parent,
                                            const DiscoverFunction& run_discoverer) {
    QString named = address.value_or(QString()).trimmed();
    // The test is on the optional, not on its text: a blank address counts as given, skips the
    // setting and goes on to the discoverer.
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
            // An address from the command line is meant as given: no search for another unit.
            const QString next = address ? QStringLiteral("Going on without a wavemeter.")
                                         : QStringLiteral("Choose one in the discoverer.");
            // The message is HTML, so a "<" in the address or the error must be escaped to show as
            // text.
            msgbox_critical(QStringLiteral("Failed to connect to wavemeter %1:<br>%2<p>%3")
                                .arg(named.toHtmlEscaped(), error_text(e).toHtmlEscaped(), next),
                            parent);
            if (address) return nullptr;
        }
    }
    if (!run_discoverer) return nullptr;
    DiscoverOptions options;
    options.msg = WAVEMETER_MESSAGE;
    return run_discoverer(QStringList{WAVEMETER_FILTER}, parent, options);
}

WavemeterChooser wavemeter_chooser(std::optional<QString> address, QWidget* parent,
                                   DiscoverFunction run_discoverer) {
    // `parent` is kept as a bare pointer and must still exist when the chooser is called; the
    // address and the function are owned.
    return [address = std::move(address), parent, run_discoverer = std::move(run_discoverer)] {
        return choose_wavemeter(address, parent, run_discoverer);
    };
}
