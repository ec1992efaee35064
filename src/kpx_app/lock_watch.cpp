#include "kpx_app/lock_watch.h"

#include "core/laser/kpx_common.h"

namespace {

// On the local clock, whatever time spec the moment was given in.
QString clock_time(const QDateTime& t) {
    return t.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace

QString LockWatch::Notice::text() const {
    QString text = QStringLiteral("Lock lost at ") + clock_time(lost_at);
    if (relocked_at) text += QStringLiteral(", relocked at ") + clock_time(*relocked_at);
    return text + (losses == 1 ? QStringLiteral(" (1 loss this session)")
                               : QStringLiteral(" (%1 losses this session)").arg(losses));
}

void LockWatch::operator_locked() {
    awaiting_relock_ = false;
    unlock_expected_ = false;
}

void LockWatch::operator_unlocked() {
    awaiting_relock_ = false;
    unlock_expected_ = engaged_;
}

bool LockWatch::lock_code(int code, const QDateTime& now) {
    const bool engaged = (code & STATUS_LOCKED) != 0;
    bool changed = false;
    if (engaged_ && !engaged) {
        if (unlock_expected_) {
            unlock_expected_ = false;
        } else if (!awaiting_relock_) {  // else the log has told of this loss already
            lost(now);
            changed = true;
        }
    }
    if (awaiting_relock_ && (code & STATUS_STABLE)) {
        awaiting_relock_ = false;
        if (notice_ && !notice_->relocked_at) {
            notice_->relocked_at = now;
            changed = true;
        }
    }
    engaged_ = engaged;
    return changed;
}

bool LockWatch::relock_reported(const QDateTime& at) {
    // A drop the lock codes showed already is the same loss.
    if (awaiting_relock_ || unlock_expected_) return false;
    lost(at);
    return true;
}

void LockWatch::lost(const QDateTime& at) {
    ++losses_;
    awaiting_relock_ = true;
    notice_ = Notice{at, std::nullopt, losses_};
}
