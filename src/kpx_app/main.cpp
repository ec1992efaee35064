// The control application's entry: logging first, then the launcher with the main window.
//   kpx_app [--juv] [--datalog] [--qnt ADDRESS] [--visa-aliases FILE] [ADDRESS] [Qt arguments...]
//   kpx_app --help | --version
// ADDRESS: "COMn" or "USB" (serial), a serial device path, a host or host:port (TCP, default
// port 7802), or "-" for no device and no discovery.
#include <QString>
#include <QTextStream>

#include "core/program/install_layout.h"
#include "core/program/option_values.h"
#include "core/visa/resource_manager.h"
#include "gui/toolkit/utils.h"
#include "juvlog/configuration.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_probe.h"
#include "kpx_app/qnt_connect.h"

namespace {

// Before anything logs. An installed program logs under the user's state folder.
void configure_logging(bool juv, const QString& program) {
    juvlog::set_log_folder(this_program_layout().log_dir);
    try {
        if (juv) {
            juvlog::set_logfile(program);
            juvlog::apply_internal();
        } else {
            juvlog::apply_production();
        }
    } catch (const std::exception& e) {
        QTextStream(stderr) << "Logging not configured: " << e.what() << Qt::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool juv = false;
    bool only_prints = false;  // --help and --version create no log folder
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        juv = juv || arg == QLatin1String("--juv");
        only_prints = only_prints || arg == QLatin1String("--help") || arg == QLatin1String("-h") ||
                      arg == QLatin1String("--version");
    }
    if (!only_prints) configure_logging(juv, QString::fromLocal8Bit(argv[0]));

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
    // Samples the data log could not write at close make the exit status 1.
    auto samples_lost = std::make_shared<int>(0);
    window.create = [create = window.create, samples_lost](std::shared_ptr<JUVDevice> device,
                                                           const QVariantMap& params) {
        auto w = create(std::move(device), params);
        if (auto* app = qobject_cast<KPXApp*>(w.get())) {
            KPXProbe::attach_from_environment(app);
            QObject::connect(app, &KPXApp::samples_lost,
                             [samples_lost](int count) { *samples_lost += count; });
        }
        return w;
    };
    const int status = juvui::cmdline_start(argc, argv, window, options);
    return status == 0 && *samples_lost > 0 ? 1 : status;
}
