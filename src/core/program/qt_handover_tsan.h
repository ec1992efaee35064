#pragma once
// Shows ThreadSanitizer the hand-over in Qt's event queue; does nothing in other builds.
//
// A queued call travels from the emitting thread to the receiver's thread through Qt's
// posted-event list, guarded by Qt's futex-based QMutex inside libQt5Core, which TSan neither
// instruments nor intercepts. Without this, every argument a thread hands to the window by
// signal (and Qt's own list that carries it) shows up as a data race.
// The model: each signal emission releases, each queued call delivered acquires (the order Qt's
// queue gives). Races outside that order (a write after the emit, a read in a timer with no
// queued call in between, two threads without any signal) are still reported.
// Call once, before the first thread starts (the launcher and the widget tests' main do).
// Off the GUI thread, Qt's own work inside an emission or a posted invokeMethod is not checked
// (see the .cpp); a write after the emit is still reported.
void announce_qt_handovers_to_tsan();

class QString;

// For a call into Qt that hands work to Qt's global thread pool and frees it there (Qt Gui
// converts a large image, such as the window's icon, in segments on that pool): the calling
// thread's accesses are not checked while the scope lasts, as the pool's queue is Qt's futex
// QMutex again. Nothing of ours runs inside.
class QtPoolWorkUnchecked {
public:
    QtPoolWorkUnchecked();
    ~QtPoolWorkUnchecked();
    QtPoolWorkUnchecked(const QtPoolWorkUnchecked&) = delete;
    QtPoolWorkUnchecked& operator=(const QtPoolWorkUnchecked&) = delete;
};

// A slot's own copy of a string another thread handed over by queued call, for a slot that
// keeps it (or parts of it, which may share its buffer) beyond its own return. Qt drops the
// slot's reference inside libQt5Core, out of TSan's sight, so when the sender's reference is the
// last, its free would look unordered with the slot's reads; reading only the copy (made here,
// then released to the sender's dereference) keeps that order visible. Outside TSan builds it
// returns the string itself.
QString taken_over(const QString& handed_over);
