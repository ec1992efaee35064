#pragma once
// Waiting without freezing: event processing, sleeps that keep the thread's events flowing,
// scoped signal blocking and the busy cursor.
#include <QObject>
#include <QPointer>
#include <QVector>
#include <initializer_list>

#include "core/link/event_wait.h"  // do_events, ui_sleep

// Blocks the signals of a few objects for a scope and restores each one's previous blocking
// state when the scope ends, also by an exception. Objects deleted meanwhile are skipped.
class SignalBlock {
public:
    explicit SignalBlock(std::initializer_list<QObject*> objects);
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    struct Entry {
        QPointer<QObject> object;
        bool was_blocked;
    };
    QVector<Entry> entries_;
};

//   const auto guard = blocked(spinner, label);
template <class... Objects>
[[nodiscard]] SignalBlock blocked(Objects*... objects) {
    return SignalBlock{static_cast<QObject*>(objects)...};
}

// true: the application's override cursor becomes the wait cursor; false: the previous cursor
// comes back. Calls must pair up.
void mouse_busy(bool busy);

// The busy cursor for a scope.
class MouseBusy {
public:
    MouseBusy() { mouse_busy(true); }
    ~MouseBusy() { mouse_busy(false); }
    MouseBusy(const MouseBusy&) = delete;
    MouseBusy& operator=(const MouseBusy&) = delete;
};
