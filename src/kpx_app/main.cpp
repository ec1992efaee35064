// Console client: connects to the driver at the address given, prints its identity and a few
// polled values.
#include <QCoreApplication>
#include <QTextStream>
#include <QThread>

#include "app/kpx_common.h"
#include "juvlog/configuration.h"
#include "juvui/juvdevice.h"
#include "kpx_app/app_info.h"

int main(int argc, char** argv) {
    QStringList raw_args;
    for (int i = 1; i < argc; ++i) raw_args << QString::fromLocal8Bit(argv[i]);
    // Logging is configured before anything logs.
    try {
        if (raw_args.contains(QStringLiteral("--juv"))) {
            juvlog::set_logfile(QString::fromLocal8Bit(argv[0]));
            juvlog::apply_internal();
        } else {
            juvlog::apply_production();
        }
    } catch (const std::exception& e) {
        QTextStream(stderr) << "Logging not configured: " << e.what() << "\n";
    }
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList args = app.arguments().mid(1);
    args.removeOne(QStringLiteral("--juv"));
    if (args.isEmpty()) {
        err << "usage: kpx_app ADDRESS   (host, host:port or serial port)\n";
        return 2;
    }
    out << APP_TITLE << "\n";
    try {
        JUVDevice dev(args.first(), std::nullopt, 3.0, MIN_FIRMWARE_VERSION);
        out << "INFO: " << dev.ask(QStringLiteral("INFO")).display() << "\n";
        for (int cycle = 0; cycle < 4; ++cycle) {
            const TextDict status = dev.ask_dict(QStringLiteral("SLAVE,STATUS"));
            const double temp = dev.ask_val(QStringLiteral("TEC,TEMP"));
            const double iset = dev.ask_val(QStringLiteral("ISET"), QStringLiteral("mA"));
            out << QStringLiteral("LOCK %1  KPX %2 mA  PDV %3 V  TEC,TEMP %4 C  ISET %5 mA\n")
                       .arg(status.value(QStringLiteral("LOCK")), status.value(QStringLiteral("KPX")),
                            status.value(QStringLiteral("PDV")))
                       .arg(temp, 0, 'f', 3)
                       .arg(iset, 0, 'f', 3);
            out.flush();
            QThread::msleep(250);
        }
    } catch (const std::exception& e) {
        err << "Failed to connect to " << args.first() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
