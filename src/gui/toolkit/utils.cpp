#include "gui/toolkit/utils.h"

#include "gui/windows/discoverui.h"
#include "gui/windows/firmwareui.h"

#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTextStream>
#include <QUrl>
#include <QWidget>
#include <vector>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "core/program/qt_handover_tsan.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/stop_signals.h"
#include "juvlog/log.h"

namespace {

// The discoverer dialog, filtered by device type; null when the operator chose no device.
std::shared_ptr<JUVDevice> open_discoverer(const juvui::DiscoverRequest& request) {
    DiscoverOptions options;
    options.msg = request.msg;
    options.title = request.title;
    options.device.timeout = request.timeout;
    options.device.port = request.connection.port;
    options.device.min_version = request.connection.min_version;
    const DeviceFilter filter =
        request.filter.isEmpty() ? DeviceFilter() : DeviceFilter(QStringList{request.filter});
    return discover(filter, nullptr, options);
}

log4cplus::Logger& logger() {
    static log4cplus::Logger l = juvlog::get("juvui.utils");
    return l;
}

const QString DEFAULT_WEB_SITE = QStringLiteral("https://www.juvitek.com");

// Windows asks to treat the process as not DPI-aware (SetProcessDpiAwareness(0)) and gives it
// its own application user model ID here; Linux has no counterpart, so these stay empty until
// the Windows build fills them in (failures: log "Failed to set DPI awareness" at INFO, and
// ignore the ID).
void set_process_dpi_unaware() {}
void set_app_user_model_id(const QString& /*id*/) {}

// Arguments for a Qt application we create: kept for the life of the process, as Qt keeps
// references to them.
struct QtArgv {
    std::vector<QByteArray> storage;
    std::vector<char*> pointers;
    int argc = 0;
};

// The running Qt application, or a new one on the program name and `qt_args`.
void ensure_application(const char* program, const QStringList& qt_args,
                        std::unique_ptr<QApplication>& owned) {
    announce_qt_handovers_to_tsan();
    if (QCoreApplication::instance()) return;
    static QtArgv argv;
    argv.storage.clear();
    argv.storage.emplace_back(program ? program : "kpx_app");
    for (const QString& arg : qt_args) argv.storage.push_back(arg.toLocal8Bit());
    argv.pointers.clear();
    for (QByteArray& arg : argv.storage) argv.pointers.push_back(arg.data());
    argv.pointers.push_back(nullptr);
    argv.argc = static_cast<int>(argv.storage.size());
    owned = std::make_unique<QApplication>(argv.argc, argv.pointers.data());
}

void name_application(const QString& window_name) {
    QCoreApplication::setOrganizationName(QStringLiteral("Juvitek"));
    QString domain = QUrl(juvui::maker_web_site()).host();
    if (domain.startsWith(QLatin1String("www."))) domain = domain.mid(4);
    QCoreApplication::setOrganizationDomain(domain);
    if (!window_name.isEmpty()) QCoreApplication::setApplicationName(window_name);
}

std::shared_ptr<JUVDevice> open_device(const QString& address, const juvui::LaunchOptions& o) {
    return std::make_shared<JUVDevice>(address, o.connection.port, o.timeout,
                                       o.connection.min_version);
}

// Steps 6 and 7 of the start: the address from the command line, else the quiet attempt, else
// the discoverer. false when no device was chosen.
bool obtain_device(const juvui::CommandLine& cl, const juvui::LaunchOptions& o,
                   std::shared_ptr<JUVDevice>& dev) {
    QString attempt = o.attempt;
    if (cl.address) {
        if (*cl.address == QLatin1String("-")) {
            attempt = QStringLiteral("-");
        } else {
            try {
                dev = open_device(*cl.address, o);
            } catch (const std::exception& e) {
                juvlog::error(
                    logger(),
                    QStringLiteral("Failed to connect to %1: %2").arg(*cl.address, error_text(e)));
                if (attempt != QLatin1String("-"))
                    msgbox_critical(QStringLiteral("Failed to connect to ") + *cl.address +
                                        QStringLiteral(":<br>") + error_text(e),
                                    nullptr, QStringLiteral("Error"));
            }
        }
    }
    if (attempt == QLatin1String("-")) return true;
    if (!dev && !attempt.isEmpty()) {
        try {
            dev = open_device(attempt, o);
        } catch (const std::exception&) {
            juvlog::debug(logger(), QStringLiteral("Connection to \"%1\" failed").arg(attempt));
        }
    }
    if (!dev) {
        const juvui::DiscoverRequest request{o.filter, o.timeout, o.msg, o.title, o.connection};
        dev = juvui::discover_device ? juvui::discover_device(request) : open_discoverer(request);
        if (!dev) return false;
    }
    return true;
}

QStringList arguments_after_program(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

}  // namespace

namespace juvui {

QString maker_web_site() {
    const QSettings settings;
    QString site = settings.value(QStringLiteral("website"), DEFAULT_WEB_SITE).toString();
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site;
}

void launch_firmware_updater(const std::shared_ptr<JUVDevice>& device, QWidget* parent) {
    // Tests replace the window through the seam.
    if (run_firmware_updater) {
        run_firmware_updater(device, parent);
        return;
    }
    FirmwareUI updater(device, parent, false, true);
    if (updater.supported()) updater.exec();
}

namespace {

// --help, --version and unknown options: answered on the terminal before anything else.
std::optional<int> answer_on_terminal(const CommandLine& cl, const char* argv0,
                                      const LaunchOptions& o) {
    const QString program = QFileInfo(QString::fromLocal8Bit(argv0 ? argv0 : "")).fileName();
    if (!cl.error.isEmpty()) {
        QTextStream(stderr) << program << ": " << cl.error << "\nTry '" << program
                            << " --help' for more information." << Qt::endl;
        return 2;
    }
    if (cl.help) {
        QTextStream(stdout) << "Usage: " << program << " " << o.usage << Qt::endl;
        return 0;
    }
    if (cl.version) {
        QTextStream(stdout) << (o.version.isEmpty() ? program : o.version) << Qt::endl;
        return 0;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Launched> cmdline_connect(int argc, char** argv, LaunchOptions options) {
    if (options.debug) logger().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    set_process_dpi_unaware();
    Launched launched;
    launched.command_line =
        parse_command_line(arguments_after_program(argc, argv), false, options.flags);
    if (!launched.command_line.error.isEmpty()) {
        answer_on_terminal(launched.command_line, argc > 0 ? argv[0] : nullptr, options);
        return std::nullopt;
    }
    ensure_application(argc > 0 ? argv[0] : nullptr, launched.command_line.qt_args, launched.app);
    name_application(QString());
    if (!obtain_device(launched.command_line, options, launched.dev)) return std::nullopt;
    return launched;
}

int cmdline_start(int argc, char** argv, const WindowType& window, LaunchOptions options) {
    if (options.debug) logger().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    set_process_dpi_unaware();
    const CommandLine cl =
        parse_command_line(arguments_after_program(argc, argv), window.takes_juv, options.flags);
    if (const auto status = answer_on_terminal(cl, argc > 0 ? argv[0] : nullptr, options))
        return *status;
    if (window.takes_juv) options.params.insert(QStringLiteral("juv"), cl.juv);
    for (const QString& flag : cl.flags) options.params.insert(flag.mid(2), true);

    std::unique_ptr<QApplication> app;
    ensure_application(argc > 0 ? argv[0] : nullptr, cl.qt_args, app);
    name_application(window.name);
    set_app_user_model_id(QStringLiteral("Juvitek.") + window.name);

    // SIGTERM and SIGINT end the program in order: the window closes as if the operator had
    // closed it (its pending work is written, its links closed), and the status is 0. Before
    // the window is open, the launcher just stops.
    std::unique_ptr<QWidget> main_window;
    StopSignals stop_signals;
    QObject::connect(&stop_signals, &StopSignals::stop_requested, [&main_window] {
        // The window learns why it closes: nobody may be there to answer a box.
        if (main_window) main_window->setProperty("closed_by_signal", true);
        if (main_window) main_window->close();
        QCoreApplication::exit(0);
    });

    std::shared_ptr<JUVDevice> dev;
    const bool obtained = obtain_device(cl, options, dev);
    if (stop_signals.received()) return 0;
    if (!obtained) return 1;

    try {
        if (options.check_IAP && dev && offer_IAP_FWUPD(dev, nullptr)) {
            msgbox_critical(QStringLiteral("Device must be rebooted out of firmware update mode to "
                                           "access application functionality"),
                            nullptr, QStringLiteral("Error"));
            return 1;
        }
        main_window = window.create(dev, options.params);
        main_window->show();
    } catch (const AppExit& request) {
        return request.status;
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Failed to initialise application"), e);
        msgbox_critical(QStringLiteral("Failed to initialise application:<br>") + error_text(e),
                        nullptr, QStringLiteral("Error"));
        return 1;
    }
    dev.reset();  // the window owns the device from here
    // A signal that came while the window was being built: the loop ends at once.
    const int status = stop_signals.received() ? 0 : QApplication::exec();
    if (stop_signals.received()) {
        main_window->setProperty("closed_by_signal", true);
        main_window->close();
    }
    main_window.reset();
    return status;
}

}  // namespace juvui

bool offer_IAP_FWUPD(const std::shared_ptr<JUVDevice>& device, QWidget* parent) {
    const QString info = device->ask(QStringLiteral("INFO")).display();
    if (!info.contains(QLatin1String("IAP")) || info.contains(QLatin1String("DXL"))) return false;
    if (msgbox_yesno(parent, QStringLiteral("Firmware update?"),
                     QStringLiteral("Device is in <b>firmware update mode</b>.<p>Launch firmware "
                                    "update tool?")))
        juvui::launch_firmware_updater(device, parent);
    return device->ask(QStringLiteral("INFO")).display().contains(QLatin1String("IAP"));
}
