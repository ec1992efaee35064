/*
 * Turns the exception in flight into a log entry and an error box. report_exception rethrows it to
 * sort it by type: device-link errors go through report_runtime, other standard exceptions have
 * their text reworded by operator_text, and the rest get a fixed message. slot_name_from_expr
 * prepares the name that report_runtime logs and shows.
 */
#include "gui/toolkit/juvui_guard.h"

#include "core/link/errors.h"
#include "gui/toolkit/juvui_msgbox.h"
#include "juvlog/log.h"

namespace juvui::detail {
namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.juvui");
    return l;
}

// The text shown for a failure that is not a device-link error: the bracketed system error
// number is dropped, and the serial layer's vague failure gets advice instead.
QString operator_text(QString message) {
    // "[5] Access denied" becomes " Access denied"; without a closing bracket the text stays
    // whole.
    if (message.startsWith(QLatin1Char('['))) {
        const int close = message.indexOf(QLatin1Char(']'));
        if (close >= 0) message = message.mid(close + 1);
    }
    if (message.contains(QLatin1String("something went wrong")))
        message = QStringLiteral("USB error, please unplug USB and try again");
    return message;
}

void report_runtime(const QString& slot_name, const std::exception& e, const QString& debug) {
    juvlog::exception(
        logger(), QStringLiteral("A runtime exception occurred during function ") + slot_name, e);
    QString detail = error_text(e);
    if (detail.isEmpty()) detail = debug;
    msgbox_deverr(QStringLiteral("Failed to execute function \"%1\"").arg(slot_name), detail);
}

}  // namespace

void report_exception(const QString& slot_name, QWidget* window) {
    try {
        // Rethrowing needs an exception being handled, otherwise the program terminates. The two
        // link errors also derive from std::exception, so their handlers must stand before the
        // general one.
        throw;
    } catch (const DeviceError& e) {
        report_runtime(slot_name, e, e.debug_string());
    } catch (const USBError& e) {
        report_runtime(slot_name, e, QStringLiteral("USBError(\"\")"));
    } catch (const std::exception& e) {
        juvlog::exception(
            logger(), QStringLiteral("An exception occurred while running wrapped function"), e);
        msgbox_critical(operator_text(error_text(e)), window);
    } catch (...) {
        juvlog::error(logger(), QStringLiteral("An exception occurred while running wrapped "
                                               "function: unknown exception type"));
        msgbox_critical(QStringLiteral("Unknown error"), window);
    }
}

QString slot_name_from_expr(const char* expr) {
    QString name = QString::fromLatin1(expr).trimmed();
    // Cutting after the last "::" also removes a leading "&"; the test below serves unscoped
    // names, so "&run" gives "run".
    const int scope = name.lastIndexOf(QLatin1String("::"));
    if (scope >= 0) name = name.mid(scope + 2);
    if (name.startsWith(QLatin1Char('&'))) name = name.mid(1);
    return name.trimmed();
}

}  // namespace juvui::detail
