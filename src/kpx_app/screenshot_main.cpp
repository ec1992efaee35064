// Opens the main window on a driver, switches TEC and current on and locks through the
// window's own actions, waits until the lock is stable and a few samples are plotted, and saves
// a picture of the window.
//   kpx_app_screenshot [--size WxH] [--juv [--qnt ADDRESS] [--visa-aliases FILE]] ADDRESS
//                      OUTPUT.png [SAMPLES]
// With --juv the window opens in internal mode and the picture also waits for the analyser's
// scan and the wavemeter's wavelength in the factory panel. The window is 1280 x 720 unless
// --size says otherwise.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSize>
#include <QTextStream>
#include <optional>

#include "core/link/juvdevice.h"
#include "core/program/option_values.h"
#include "core/visa/resource_manager.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_factory_settings.h"
#include "kpx_app/qnt_connect.h"

namespace {

// Processes events until `done` or the deadline; false on timeout.
template <class Pred>
bool wait_for(Pred done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        ui_sleep(0.05);
    }
    return true;
}

// "1280x720"; nothing when malformed or smaller than a window can usefully be.
std::optional<QSize> parse_size(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() != 2) return std::nullopt;
    bool w_ok = false, h_ok = false;
    const int w = parts[0].toInt(&w_ok), h = parts[1].toInt(&h_ok);
    if (!w_ok || !h_ok || w < 320 || h < 240) return std::nullopt;
    return QSize(w, h);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList args = app.arguments().mid(1);
    const bool juv = args.removeAll(QStringLiteral("--juv")) > 0;
    const std::optional<QString> wavemeter = take_wavemeter_option(args);
    if (const auto aliases = juvui::take_option_value(args, QStringLiteral("--visa-aliases")))
        visa::ResourceManager::set_run_alias_file(*aliases);
    const QString usage = QStringLiteral(
        "usage: kpx_app_screenshot [--size WxH] [--juv [--qnt ADDRESS] [--visa-aliases FILE]] "
        "ADDRESS OUTPUT.png [SAMPLES]");
    if (args.contains(QStringLiteral("--help"))) {
        out << usage << Qt::endl;
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        out << "kpx_app_screenshot " << APP_VER << Qt::endl;
        return 0;
    }
    QSize size(1280, 720);
    if (const auto text = juvui::take_option_value(args, QStringLiteral("--size"))) {
        const auto parsed = parse_size(*text);
        if (!parsed) {
            err << "kpx_app_screenshot: --size wants WIDTHxHEIGHT, e.g. 1280x720" << Qt::endl;
            return 2;
        }
        size = *parsed;
    }
    if (args.size() < 2) {
        err << usage << Qt::endl;
        return 2;
    }
    const int samples = args.size() > 2 ? args[2].toInt() : 40;
    log4cplus::Logger::getRoot().addAppender(
        log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
    QCoreApplication::setApplicationName(QStringLiteral("KPXApp"));

    try {
        auto device = std::make_shared<JUVDevice>(args[0], std::nullopt, 3.0);
        KPXApp window(device, juv, nullptr, false,
                      juv ? wavemeter_chooser(wavemeter.value_or(QStringLiteral("-")))
                          : WavemeterChooser());
        // Internal mode opens maximised; the picture shows the size asked for.
        window.setWindowState(Qt::WindowNoState);
        window.resize(size);
        if (!wait_for([&] { return window.btn_tec_on_off->text() != QLatin1String("Off"); },
                      5000)) {
            err << "no report from the driver" << Qt::endl;
            return 1;
        }
        if (window.btn_tec_on_off->text() != QLatin1String("ON")) window.btn_tec_on_off->click();
        if (window.btn_current_on_off->text() != QLatin1String("ON"))
            window.btn_current_on_off->click();
        window.btn_lock->click();
        const bool locked = wait_for(
            [&] {
                return window.btn_lock->text() == QLatin1String("Locked") &&
                       window.log.size() >= samples;
            },
            60000);
        if (!locked) {
            err << "the driver did not lock (button: " << window.btn_lock->text() << ")"
                << Qt::endl;
            return 1;
        }
        if (juv) {
            KPXFactorySettings* panel = window.factory_settings;
            const bool filled = wait_for(
                [&] {
                    const bool scan = !panel->eagle_eye_plot->raw_data->data()->isEmpty();
                    const bool wavelength =
                        !panel->qnt_box ||
                        panel->qnt_box->frequency_THz->text().endsWith(QLatin1String("(vac)"));
                    return scan && wavelength;
                },
                20000);
            if (!filled) err << "the factory panel is not filled; saving it as it is" << Qt::endl;
        }
        ui_sleep(0.3);  // let the queued replots draw
        if (!window.grab().save(args[1])) {
            err << "cannot write " << args[1] << Qt::endl;
            return 1;
        }
        out << "Saved " << args[1] << " (" << window.log.size() << " samples since the lock)"
            << Qt::endl;
        window.close();
    } catch (const std::exception& e) {
        err << "failed: " << e.what() << Qt::endl;
        return 1;
    }
    return 0;
}
