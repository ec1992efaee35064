// KPXApp: the notices the operator must acknowledge: a lock the driver lost (not the operator's
// Unlock), and a driver that restarted while the window could not reach it.
#include <QApplication>
#include <QDateTime>
#include <QSettings>

#include "juvlog/log.h"
#include "kpx_app/kpx_app.h"
#include "kpx_app/kpx_graphs.h"
#include "kpx_app/notice_bar.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_notices");
    return l;
}

// The time of an event log entry ("14:02:31    Lock lost, starting relock"), today; now when
// the entry has none.
QDateTime entry_time(const QString& entry) {
    const QTime t = QTime::fromString(entry.left(8), QStringLiteral("HH:mm:ss"));
    return t.isValid() ? QDateTime(QDate::currentDate(), t) : QDateTime::currentDateTime();
}

}  // namespace

void KPXApp::watch_lock(int lock_code) {
    // Once per report: UTC needs no look at the time zone (the notice shows local time).
    if (lock_watch_.lock_code(lock_code, QDateTime::currentDateTimeUtc())) show_lock_notice();
}

void KPXApp::watch_event(const QString& entry) {
    // The first backlog is the driver's history from before this window: no notices for it.
    if (!backlog_primed_) return;
    if (entry.contains(QLatin1String("relock")) && lock_watch_.relock_reported(entry_time(entry)))
        show_lock_notice();
    if (entry.contains(QLatin1String("Power up"))) {
        // The operator's own Reset restarts the driver as well.
        if (reset_requested_)
            reset_requested_ = false;
        else
            power_up_reported_ = true;
    }
}

void KPXApp::show_lock_notice() {
    const auto& notice = lock_watch_.notice();
    if (!notice) return;
    const QString text = notice->text();
    // A relock completes the notice of the same loss; only a new loss sounds.
    const bool new_loss = lock_notice->isHidden() || notice->losses != shown_losses_;
    shown_losses_ = notice->losses;
    lock_notice->show_notice(text);
    juvlog::warning(logger(), text);
    if (new_loss && QSettings().value(QStringLiteral("lock_loss_sound"), false).toBool())
        QApplication::beep();
}

void KPXApp::check_for_restart(const Report& report) {
    const DriverSnapshot now = DriverSnapshot::from_report(report);
    const std::optional<DriverSnapshot> before = before_loss_;
    const bool after_loss = compare_after_restore_ && before;
    const bool restarted = power_up_reported_ || (after_loss && looks_restarted(*before, now));
    compare_after_restore_ = false;
    power_up_reported_ = false;
    before_loss_.reset();  // reports come only while the link answers
    last_snapshot_ = now;
    if (!restarted || !restart_notice->isHidden()) return;
    // The set points to restore are those from before the loss; without a loss there is no
    // record of them that the restart has not overwritten.
    restorable_ = before;
    const QString text = restart_text(now);
    juvlog::warning(logger(), text);
    restart_notice->show_notice(text, before ? QStringLiteral("Restore set points") : QString());
    clear_old_lock(QStringLiteral("driver restart"));
}

void KPXApp::clear_old_lock(const QString& why) {
    // What is pending goes to the file; the plots stay empty until the next lock edge.
    flush_pending_samples(why);
    log.reset();
    series_stopped_ = true;
    graphs->clear_time_series();
    graphs->hide_pd_marks();
    graphs->hide_current_start_line();
}

void KPXApp::restore_set_points() {
    if (!restorable_) return;
    // Only the set points: switching TEC, current or the lock on stays the operator's act.
    const DriverSnapshot points = *restorable_;
    restart_notice->hide();
    set_temperature(points.tset_C);
    set_current(points.iset_mA);
}
