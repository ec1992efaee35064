// The control application's entry: logging first, then the launcher with the main window.
//   kpx_app [--juv] [--datalog] [ADDRESS] [Qt arguments...]
//   kpx_app --help | --version
// ADDRESS: "COMn" or "USB" (serial), a serial device path, a host or host:port (TCP, default
// port 7802), or "-" for no device and no discovery.
#include <QString>
#include <QTextStream>

#include "juvlog/configuration.h"
#include "juvui/utils.h"
#include "kpx_app/app_info.h"
#include "kpx_app/kpx_app.h"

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

    juvui::LaunchOptions options;
    options.filter = QStringLiteral("KPX");
    options.timeout = 3;
    options.flags = QStringList{QStringLiteral("--datalog")};
    options.version = QStringLiteral("kpx_app ") + APP_VER + QStringLiteral(" (") + APP_NAME +
                      QStringLiteral(")");
    options.usage = QStringLiteral(
        "[--juv] [--datalog] [ADDRESS] [Qt arguments...]\n"
        "Controls one injection locking laser driver.\n\n"
        "  ADDRESS      COMn or USB (serial), a serial device path, HOST or HOST:PORT (TCP,\n"
        "               port 7802 by default), or - for no device; without it the\n"
        "               discoverer opens\n"
        "  --juv        internal (factory) mode\n"
        "  --datalog    show the Data Logging controls (also the setting\n"
        "               show_data_logging=true)\n"
        "  --help       print this help and exit\n"
        "  --version    print the version and exit");
    return juvui::cmdline_start(argc, argv, kpx_window_type(), options);
}
