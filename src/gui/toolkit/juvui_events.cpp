/*
 * Implements scoped signal blocking, which records each object's earlier state and puts it back,
 * and the switch for the application-wide wait cursor.
 */
#include "gui/toolkit/juvui_events.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <cmath>

SignalBlock::SignalBlock(std::initializer_list<QObject*> objects) {
    entries_.reserve(static_cast<int>(objects.size()));
    for (QObject* object : objects) {
        if (!object) continue;
        // blockSignals returns the earlier state. An unblocked object listed twice records false,
        // then true.
        entries_.push_back({object, object->blockSignals(true)});
    }
}

SignalBlock::~SignalBlock() {
    // Restore in reverse, so an object listed twice ends in its original state.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->object) it->object->blockSignals(it->was_blocked);
}

// Qt stacks override cursors, so nested busy scopes work and the wait cursor stays until the
// outermost one ends.
void mouse_busy(bool busy) {
    if (busy)
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
        QApplication::restoreOverrideCursor();
}
