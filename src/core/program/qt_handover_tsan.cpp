#include "core/program/qt_handover_tsan.h"

#include <QString>

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

// Qt's hooks for signal spies (as QtTest's signal dumper uses them); the layout is Qt 5's.
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signal_or_method_index, void** argv);
    using EndCallback = void (*)(QObject* caller, int signal_or_method_index);
    BeginCallback signal_begin_callback;
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callback_set);

namespace {

// The address TSan's release and acquire meet on: it stands for the event queues.
char queue_handover;

// Off the GUI thread, Qt's work during an emission (copying the arguments, inserting the call
// into the receiver thread's posted-event list) is not checked: that list is shared with the
// receiver's thread under Qt's futex-based QMutex, and no release or acquire from outside Qt can
// order two threads inserting into it. Slots connected directly and run on that thread during
// the emission are not checked either; the GUI thread is checked throughout.
// One bit per emission in progress on this thread (emissions nest through direct slots): set
// where that emission is not checked. Plain integers, so that no allocation happens here.
thread_local unsigned emission_depth = 0;
thread_local unsigned long long emissions_unchecked = 0;

bool on_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || app->thread() == QThread::currentThread();
}

// Before the slots run (their arguments are ready) and again after the queued calls are posted.
void signal_begins(QObject*, int, void**) {
    __tsan_release(&queue_handover);
    const bool ignore = !on_gui_thread() && emission_depth < 64;
    if (emission_depth < 64) {
        const unsigned long long bit = 1ULL << emission_depth;
        emissions_unchecked = ignore ? emissions_unchecked | bit : emissions_unchecked & ~bit;
    }
    ++emission_depth;
    if (ignore) __tsan_ignore_thread_begin();
}

void signal_ends(QObject*, int) {
    if (emission_depth > 0 && --emission_depth < 64 &&
        (emissions_unchecked >> emission_depth & 1ULL))
        __tsan_ignore_thread_end();
    __tsan_release(&queue_handover);
}

bool event_delivered(void** data) {
    // The event comes from the sending thread: its type is read before the acquire orders it.
    __tsan_ignore_thread_begin();
    const auto* event = static_cast<QEvent*>(data[1]);
    const bool queued_call = event && event->type() == QEvent::MetaCall;
    __tsan_ignore_thread_end();
    if (queued_call) __tsan_acquire(&queue_handover);
    return false;  // not handled: Qt delivers the event as usual
}

bool posts_to_other_thread(QObject* object, Qt::ConnectionType type) {
    return type == Qt::QueuedConnection ||
           (type == Qt::AutoConnection && object && object->thread() != QThread::currentThread());
}

QSignalSpyCallbackSet callbacks{signal_begins, nullptr, signal_ends, nullptr};

}  // namespace

void announce_qt_handovers_to_tsan() {
    static const bool once = [] {
        qt_register_signal_spy_callbacks(&callbacks);
        return QInternal::registerCallback(QInternal::EventNotifyCallback, event_delivered);
    }();
    (void)once;
}
// A functor posted with QMetaObject::invokeMethod (as the link's owner hands its results to the
// window) reaches Qt through this one exported function, called from our code: the same model as
// a signal's emission. Calls inside Qt still go to Qt's own.
bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot,
                                   Qt::ConnectionType type, void* ret) {
    using Real = bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*);
    static const auto real = reinterpret_cast<Real>(
        dlsym(RTLD_NEXT,
              "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt"
              "14ConnectionTypeEPv"));
    __tsan_release(&queue_handover);
    const bool unchecked = !on_gui_thread() && posts_to_other_thread(object, type);
    if (unchecked) __tsan_ignore_thread_begin();
    const bool posted = real(object, slot, type, ret);
    if (unchecked) __tsan_ignore_thread_end();
    __tsan_release(&queue_handover);
    return posted;
}

QtPoolWorkUnchecked::QtPoolWorkUnchecked() {
    __tsan_ignore_thread_begin();
}
QtPoolWorkUnchecked::~QtPoolWorkUnchecked() {
    __tsan_ignore_thread_end();
}

// The release Qt's own dereference would make, on the reference count the sender's dereference
// acquires, once the copy is made.
QString taken_over(const QString& handed_over) {
    QString own(handed_over.constData(), handed_over.size());
    __tsan_release(&const_cast<QString&>(handed_over).data_ptr()->ref);
    return own;
}
#else
void announce_qt_handovers_to_tsan() {}
QtPoolWorkUnchecked::QtPoolWorkUnchecked() = default;
QtPoolWorkUnchecked::~QtPoolWorkUnchecked() = default;
QString taken_over(const QString& handed_over) {
    return handed_over;
}
#endif
