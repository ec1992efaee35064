#pragma once
// Counts a signal emitted from another thread. QSignalSpy records in the emitting thread while
// the test reads it in its own; this spy's connection is queued to the thread that made it, so
// the count changes only there, while the test's event loop runs.
#include <QObject>
#include <QTest>

class QueuedSpy : public QObject {
public:
    template <typename Sender, typename Signal>
    QueuedSpy(const Sender* sender, Signal signal) {
        QObject::connect(sender, signal, this, [this] { ++count_; }, Qt::QueuedConnection);
    }
    int count() const { return count_; }
    // True once the signal has come at least once more than it had when called.
    bool wait(int ms) {
        const int before = count_;
        return QTest::qWaitFor([&] { return count_ > before; }, ms);
    }
    // True once the signal has come at all.
    bool wait_any(int ms) {
        return QTest::qWaitFor([&] { return count_ > 0; }, ms);
    }

private:
    int count_ = 0;
};
