// Qt and glibc alone: the hand-overs inside them that ThreadSanitizer cannot see, one mode each.
// Each mode reports races when run without tools/sanitizers/tsan.supp and none with it; the
// reason for each suppression stands beside its line in that file.
//   queued  a thread emits a signal with a QString it keeps using; the receiver's thread runs the
//           slot and Qt destroys its copy there (QMetaType::destroy), ordered only by Qt's
//           futex-based QMutex around the posted-event list.
//   functor a thread posts lambdas holding a QString with QMetaObject::invokeMethod (as the link's
//           owner hands results to the window); the receiver's thread runs and destroys them.
//           Qt's template keeps a copy in the sender until the post returns, so the lambda
//           reads its own copy (taken_over), as a slot of ours that keeps the string must.
//   tzset   two threads convert times to local time while the time zone changes; glibc updates
//           its zone state under an internal lock (tzset_internal).
//   pool    large image conversions, which Qt Gui splits over its global thread pool; the tasks
//           go to the pool threads under Qt's QMutex (QRunnable::create,
//           QThreadPoolPrivate::enqueueTask) and the pool ends at exit (QThreadPoolPrivate::reset).
//           About one run in seven still reports two pool threads updating the pool's own
//           list (QListData::realloc_grow against detach_grow, no frame of ours): left as it is,
//           since suppressing QList's growth would hide our own lists' races too.
// With KPX_TSAN_HANDOVER=1 in the environment it uses src/core/program/qt_handover_tsan.h, as
// the programs do (the model of Qt's queue, a slot done with its string, the pool's scope).
// Built with the tsan preset (target qt_internal_races); run: qt_internal_races MODE
#include <QCoreApplication>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "core/program/qt_handover_tsan.h"

namespace {

// Whether the program uses qt_handover_tsan.h (KPX_TSAN_HANDOVER set).
bool modelled = false;

class Sender : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void text(const QString& text);
};

int queued(QCoreApplication& app) {
    Sender sender;
    QObject receiver;
    int got = 0;
    QObject::connect(&sender, &Sender::text, &receiver, [&got](const QString& t) {
        got += !(modelled ? taken_over(t) : t).isEmpty();
    });
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            const QString text = QString::number(i).repeated(50);  // shared with the event's copy
            Q_EMIT sender.text(text);
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return got == 200 ? 0 : 1;
}

int functor(QCoreApplication& app) {
    QObject receiver;
    int got = 0;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            QString text = QString::number(i).repeated(50);  // heap data handed over whole
            auto use = [&got, text = std::move(text)] {
                got += (modelled ? taken_over(text) : text).size() > 0;
            };
            QMetaObject::invokeMethod(&receiver, std::move(use), Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return got == 200 ? 0 : 1;
}

int tzset_race() {
    std::thread other([] {
        for (int i = 0; i < 200; ++i) {
            time_t now = time(nullptr);
            tm local{};
            localtime_r(&now, &local);
        }
    });
    for (int i = 0; i < 200; ++i) {
        setenv("TZ", i % 2 ? "UTC" : "Europe/Paris", 1);
        (void)QDateTime::currentDateTime().toString();
    }
    other.join();
    return 0;
}

int pool() {
    QImage image(1024, 1024, QImage::Format_ARGB32);
    image.fill(0x80402010u);
    for (int i = 0; i < 20; ++i) {
        std::optional<QtPoolWorkUnchecked> unchecked;
        if (modelled) unchecked.emplace();
        const QImage converted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (converted.isNull()) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    modelled = qEnvironmentVariableIsSet("KPX_TSAN_HANDOVER");
    if (modelled) announce_qt_handovers_to_tsan();
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "--help") || !std::strcmp(mode, "--version") || !*mode) {
        std::puts(!std::strcmp(mode, "--version")
                      ? "qt_internal_races 1.0"
                      : "usage: qt_internal_races queued|functor|tzset|pool");
        return *mode ? 0 : 2;
    }
    if (!std::strcmp(mode, "queued")) return queued(app);
    if (!std::strcmp(mode, "functor")) return functor(app);
    if (!std::strcmp(mode, "tzset")) return tzset_race();
    if (!std::strcmp(mode, "pool")) return pool();
    std::fprintf(stderr, "qt_internal_races: unknown mode %s\n", mode);
    return 2;
}

#include "qt_internal_races.moc"
