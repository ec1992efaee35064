#include "core/link/event_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cmath>

void do_events() {
    QCoreApplication::processEvents();
}

void ui_sleep(double seconds) {
    // The local loop makes sure the thread has an event dispatcher.
    QEventLoop loop;
    if (!(seconds > 0)) {
        loop.processEvents(QEventLoop::AllEvents);
        return;
    }
    bool expired = false;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&expired, &loop] {
        expired = true;
        loop.quit();
    });
    timer.start(static_cast<int>(std::lround(seconds * 1000.0)));
    loop.exec();
    // After QThread::quit() every exec() returns at once. Then wait in the dispatcher itself:
    // it blocks until an event arrives, and the timer is one.
    while (!expired) loop.processEvents(QEventLoop::WaitForMoreEvents);
}
