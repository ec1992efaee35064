// Qt alone: a thread hands a QString to the main thread through a queued call, as the link's
// owner hands a report to the window. Qt's event queue orders the two threads with its
// futex-based QMutex, which ThreadSanitizer does not see, so TSan reports the payload's
// accesses as races (4 reports, exit status 66 with Qt 5.15 on Debian 12), as it does for the
// window's queued signals. Build and run:
//   g++ -std=c++17 -fPIC -fsanitize=thread -g -O1 tools/sanitizers/qt_queued_call.cpp \
//       $(pkg-config --cflags --libs Qt5Core) -o /tmp/qt_queued_call && /tmp/qt_queued_call
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <thread>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QObject receiver;
    int got = 0;
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            QString text = QString::number(i).repeated(50);  // heap data owned by the worker
            QMetaObject::invokeMethod(&receiver, [&got, text] { got += text.size() > 0; },
                                      Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return got == 200 ? 0 : 1;
}
