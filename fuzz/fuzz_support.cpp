#include "fuzz_support.h"

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstdlib>

namespace fuzz {

namespace {
QString scratch_dir;
// The scratch files written by this process, removed when it exits (libFuzzer ends a timed
// run with exit()), so that runs leave no /tmp/kpx-fuzz-* behind.
QStringList& scratch_files() {
    // Never destroyed: the exit handler that reads it runs after static destructors may have.
    static auto* files = new QStringList;
    return *files;
}
void remove_scratch_files() {
    for (const QString& path : scratch_files()) QFile::remove(path);
}
}  // namespace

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
    std::atexit(remove_scratch_files);
}

QString scratch_file(const QByteArray& data, const char* suffix) {
    const QString path = QStringLiteral("%1/kpx-fuzz-%2%3")
                             .arg(scratch_dir)
                             .arg(::getpid())
                             .arg(QString::fromLatin1(suffix));
    if (!scratch_files().contains(path)) scratch_files() << path;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(data);
    return path;
}

}  // namespace fuzz
