#include "fuzz_support.h"

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace fuzz {

namespace {
QString scratch_dir;
}

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    scratch_dir = QDir::tempPath();
}

QString scratch_file(const QByteArray& data, const char* suffix) {
    const QString path = QStringLiteral("%1/kpx-fuzz-%2%3")
                             .arg(scratch_dir)
                             .arg(::getpid())
                             .arg(QString::fromLatin1(suffix));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(data);
    return path;
}

}  // namespace fuzz
