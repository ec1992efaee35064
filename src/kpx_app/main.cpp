// The control application's entry: logging first, then the launcher with the main window.
//   kpx_app [--juv] [ADDRESS] [Qt arguments...]
// ADDRESS: "COMn" or "USB" (serial), a serial device path, a host or host:port (TCP, default
// port 7802), or "-" for no device and no discovery.
#include <QString>
#include <QTextStream>

#include "juvlog/configuration.h"
#include "juvui/utils.h"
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
    return juvui::cmdline_start(argc, argv, kpx_window_type(), options);
}
