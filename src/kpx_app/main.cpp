// The control application's entry: logging first, then the launcher with the main window.
//   kpx_app [--juv] [--datalog] [--qnt ADDRESS] [--visa-aliases FILE] [ADDRESS] [Qt arguments...]
//   kpx_app --help | --version
// ADDRESS: "COMn" or "USB" (serial), a serial device path, a host or host:port (TCP, default
// port 7802), or "-" for no device and no discovery.
#include <QString>
#include <QTextStream>

#include "core/program/option_values.h"
#include "core/visa/resource_manager.h"
#include "gui/toolkit/utils.h"
#include "juvlog/configuration.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_probe.h"
#include "kpx_app/qnt_connect.h"

int main(int argc, char** argv) {
    bool juv = false;
    for (int i = 1; i < argc; ++i)
        juv = juv || QString::fromLocal8Bit(argv[i]) == QLatin1String("--juv");
    // Before anything logs.
    try {
        if (juv) {
            juvlog::set_logfile(QString::fromLocal8Bit(argv[0]));
            juvlog::apply_internal();
        } else {
            juvlog::apply_production();
        }
    } catch (const std::exception& e) {
        QTextStream(stderr) << "Logging not configured: " << e.what() << Qt::endl;
    }

    // Options with a value, taken out before the launcher reads the address.
    const std::optional<QString> wavemeter = take_wavemeter_option(argc, argv);
    if (const auto aliases = juvui::take_option_value(argc, argv, QStringLiteral("--visa-aliases")))
        visa::ResourceManager::set_run_alias_file(*aliases);

    juvui::LaunchOptions options;
    options.filter = QStringLiteral("KPX");
    options.timeout = 3;
    options.flags = QStringList{QStringLiteral("--datalog")};
    options.version = QStringLiteral("kpx_app ") + APP_VER + QStringLiteral(" (") + APP_NAME +
                      QStringLiteral(")");
    options.usage = QStringLiteral(
        "[--juv] [--datalog] [--qnt ADDRESS] [--visa-aliases FILE] [ADDRESS]\n"
        "        [Qt arguments...]\n"
        "Controls one injection locking laser driver.\n\n"
        "  ADDRESS      COMn or USB (serial), a serial device path, HOST or HOST:PORT (TCP,\n"
        "               port 7802 by default), or - for no device; without it the\n"
        "               discoverer opens\n"
        "  --juv        internal (factory) mode\n"
        "  --datalog    show the Data Logging controls (also the setting\n"
        "               show_data_logging=true)\n"
        "  --qnt ADDRESS  internal mode: the wavemeter's address (HOST or HOST:PORT, COMn,\n"
        "               or - for none); without it the setting qnt_address, else the\n"
        "               discoverer\n"
        "  --visa-aliases FILE  internal mode: the VISA alias file for this run (instead of\n"
        "               the setting visa_aliases), which can list a simulated analyser\n"
        "  --help       print this help and exit\n"
        "  --version    print the version and exit");
    // The chooser runs when the window is built, before any worker thread starts.
    WavemeterChooser chooser;
    if (wavemeter) chooser = wavemeter_chooser(wavemeter);
    juvui::WindowType window = kpx_window_type(chooser);
    // The fault and soak suites measure the window from inside (KPX_PROBE, see kpx_probe.h).
    window.create = [create = window.create](std::shared_ptr<JUVDevice> device,
                                             const QVariantMap& params) {
        auto w = create(std::move(device), params);
        if (auto* app = qobject_cast<KPXApp*>(w.get())) KPXProbe::attach_from_environment(app);
        return w;
    };
    return juvui::cmdline_start(argc, argv, window, options);
}
