#pragma once
// QThread::wait() learns that a thread has ended through Qt's own futex-based mutex, which
// ThreadSanitizer cannot see: what the thread wrote then looks unsynchronised to the test that
// deletes its worker. This hands the end over through a std::mutex it sees as well: construct
// it before the thread starts, call joined() after wait() has returned true.
#include <QObject>
#include <QThread>
#include <mutex>

class ThreadHandoff {
public:
    explicit ThreadHandoff(QThread& thread) {
        // Runs in the thread itself, after its run() and before wait() returns.
        QObject::connect(&thread, &QThread::finished, &thread, [this] { std::lock_guard<std::mutex> g(mutex_); },
                         Qt::DirectConnection);
    }
    void joined() { std::lock_guard<std::mutex> g(mutex_); }

private:
    std::mutex mutex_;
};
