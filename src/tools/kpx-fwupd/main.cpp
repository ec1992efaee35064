// kpx-fwupd: uploads firmware from a package into a unit, without a window.
#include <QCoreApplication>

#include "fwupd_cli.h"
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The program reports on the terminal itself; the toolkit's log stays quiet.
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    root.setLogLevel(log4cplus::OFF_LOG_LEVEL);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    fwupd_cli::Options options;
    const int parsed = fwupd_cli::parse(args, &options, stdout, stderr);
    if (parsed < 0) return 0;
    if (parsed != fwupd_cli::Ok) return parsed;
    return fwupd_cli::run(options, stdout, stderr);
}
