#pragma once
// LockWatch: tells a lock the driver lost from one the operator released. It follows the lock
// codes of the reports, the operator's Lock and Unlock, and the relocks that the driver's event
// log reports, and keeps the notice the operator must acknowledge: when the lock was lost, when
// the driver had it again, and how many losses this session has seen. No widgets, no device.
#include <QDateTime>
#include <QString>
#include <optional>

class LockWatch {
public:
    struct Notice {
        QDateTime lost_at;
        std::optional<QDateTime> relocked_at;  // the driver's own relock
        int losses = 0;                        // in this session, this one included
        // "Lock lost at 14:02:31, relocked at 14:02:33 (2 losses this session)"
        QString text() const;
    };

    // The operator asked for a lock: the edge that follows is no relock.
    void operator_locked();
    // The operator released the lock (Unlock, Reset): the drop that follows is no loss.
    void operator_unlocked();
    // A report's lock code. True when the notice changed (a loss, or the relock after one).
    bool lock_code(int code, const QDateTime& now);
    // The event log reports a relock (the lock code may never have shown the drop). True when
    // this is a new loss.
    bool relock_reported(const QDateTime& at);
    // The operator has read the notice.
    void acknowledge() { notice_.reset(); }

    const std::optional<Notice>& notice() const { return notice_; }
    int losses() const { return losses_; }

private:
    void lost(const QDateTime& at);

    bool engaged_ = false;           // the last lock code had a lock bit
    bool unlock_expected_ = false;   // the operator released the lock
    bool awaiting_relock_ = false;   // a loss whose relock has not been seen yet
    int losses_ = 0;
    std::optional<Notice> notice_;
};
