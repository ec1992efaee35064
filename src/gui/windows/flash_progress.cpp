/*
 * Runs a firmware upload or a restart in a worker thread while the GUI thread shows its windows.
 * upload() puts a ProgressWindows object on the GUI thread's stack, takes the callbacks from it
 * and hands the protocol work to run_off_gui, which spins a local event loop until the worker
 * ends. The worker's callbacks queue their display work to the GUI thread and then pass through
 * the Gate, where a pending abort question holds them. reboot_with_window takes the same path
 * without the progress window.
 */
#include "gui/windows/flash_progress.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/link/juvdevice.h"
#include "core/program/resources.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"

namespace fwupd {

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.fwupd");
    return l;
}

const QString kConfirmAbort = QStringLiteral(
    "Aborting FLASH update will <font color=red>leave the device in an undefined state</font> "
    "and may require <b>factory reset</b>. Are you sure?");

// Holds the worker while the operator is asked whether to abort. The worker calls wait() at
// each progress report and between reconnect attempts; the window's thread pauses, resumes or
// aborts.
class Gate {
public:
    // Worker: waits while paused; false once an abort is confirmed.
    bool wait() {
        // The predicate is checked again after each wake-up, so a spurious one does not let the
        // worker through.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !paused_; });
        return !aborted_;
    }
    // Does not stop the worker at once: it runs on until its next wait().
    void pause() {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = true;
    }
    void resume(bool abort) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = false;
            // An abort sticks: a later resume(false) cannot take it back.
            aborted_ = aborted_ || abort;
        }
        // Notified after the lock is released, so the woken worker does not run straight into a
        // held mutex.
        wake_.notify_all();
    }
    bool aborted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

private:
    // Guards paused_ and aborted_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool paused_ = false;
    bool aborted_ = false;
};

// Time left in a stage from its rate so far; nothing before half a second of progress.
class Estimate {
public:
    // Remembers the starting count, so that bytes already done when the stage begins do not
    // inflate the rate.
    void start(qint64 done) {
        clock_.start();
        done0_ = done;
    }
    // Example: start(0), then 2000 of 10000 after 4 s gives a rate of 500 per second and 8000 /
    // 500 = 16 s left. The early return also keeps the rate above zero for the division.
    std::optional<double> left(qint64 done, qint64 total) const {
        const double t = clock_.elapsed() / 1000.0;
        if (total <= 0 || done <= done0_ || t < 0.5) return std::nullopt;
        const double rate = static_cast<double>(done - done0_) / t;
        return static_cast<double>(total - done) / rate;
    }

private:
    QElapsedTimer clock_;
    qint64 done0_ = 0;
};

// The windows of one upload; lives in the GUI thread. The worker touches only the gate and the
// atomic flag.
class ProgressWindows : public QObject {
public:
    ProgressWindows(QString dest, QWidget* parent, SeriesStep step)
        : dest_(std::move(dest)), parent_(parent), step_(step) {}
    ~ProgressWindows() override {
        // A worker still held (it cannot be: the upload waits for it) would never end.
        gate.resume(gate.aborted());
        close_progress();
        show_restart_wait(false);
    }

    void open_progress() {
        progress_ = new FlashProgressDialog(parent_);
        progress_->setLabelText(progress_label(dest_, 0, step_, std::nullopt));
        progress_->show();
        // No stage or total equals -1, so the first report starts the estimate and sets the bar's
        // maximum.
        stage_ = -1;
        maximum_ = -1;
        QObject::connect(progress_, &FlashProgressDialog::abortRequested, this, [this] { request_abort(); });
    }

    // The progress callback's work, in the GUI thread. It never asks anything.
    void report(int stage, qint64 done, qint64 total) {
        // The percentage divides by total, which may be 0.
        if (total != 0) {
            juvlog::debug(logger(), QStringLiteral("FLASH progress: %1% -- stage %2 done %3 of %4")
                                        .arg(100 * done / total, 3).arg(stage).arg(done).arg(total));
        }
        // Reports are queued, so one may arrive after the window has been deleted; the QPointer is
        // null then.
        if (!progress_) return;
        // Large images count bytes beyond int: the bar shows kilobytes then.
        const int scale = total > (1 << 30) ? 1024 : 1;
        // Each stage gets its own rate, as a speed measured in the previous one says nothing about
        // this one.
        if (stage != stage_) {
            stage_ = stage;
            estimate_.start(done);
        }
        progress_->setLabelText(progress_label(dest_, stage, step_,
                                               stage <= 1 ? estimate_.left(done, total) : std::nullopt));
        if (total != maximum_) {
            // Maximum and value share one scale: a total of 2147483648 bytes becomes 2097152,
            // which fits an int.
            progress_->setMaximum(static_cast<int>(total / scale));
            maximum_ = total;
        }
        // With the minimum at 0, a maximum of 0 turns the bar into Qt's busy indicator while stage
        // 0 has nothing to count yet.
        if (stage == 0 && done == 0) progress_->setMaximum(0);
        progress_->setValue(static_cast<int>(done / scale));
    }

    // Cancel, the close button or Escape: one question; the worker is held until it is
    // answered.
    void request_abort() {
        // Repeated clicks or key presses lead to one question; after a confirmed abort there is
        // nothing left to ask.
        if (asking_ || gate.aborted()) return;
        asking_ = true;
        gate.pause();
        juvlog::info(logger(), QStringLiteral("Abort requested: the upload is held while the operator decides"));
        // Asked from the event loop, not from inside the window's own event handler.
        QMetaObject::invokeMethod(this, [this] { ask_abort(); }, Qt::QueuedConnection);
    }

    // Both answers must reach gate.resume, or the worker would stay held for ever. On "Yes" the
    // window is closed before the worker is let go.
    void ask_abort() {
        QWidget* owner = progress_ ? static_cast<QWidget*>(progress_) : parent_;
        const bool yes = msgbox_yesno(owner, QStringLiteral("Confirm abort"), kConfirmAbort);
        asking_ = false;
        juvlog::info(logger(), yes ? QStringLiteral("Abort confirmed") : QStringLiteral("Abort declined: the upload goes on"));
        if (yes) close_progress();
        gate.resume(yes);
    }

    void show_restart_wait(bool on) {
        if (on && !restart_) {
            // Cleared for each wait, so that an "Abort" from an earlier one does not end this one.
            abandoned = false;
            restart_clock_.start();
            restart_ = prog_bar(restart_wait_label(dest_, step_, 3.0 + restart_timeout()), 0, parent_,
                                QStringLiteral("Abort"), QStringLiteral("Rebooting"));
            restart_->setValue(0);
            QObject::connect(restart_, &QProgressDialog::canceled, this, [this] { abandoned = true; });
        } else if (!on && restart_) {
            // Measured here in the GUI thread; upload() copies it into the outcome.
            restart_wait_s = restart_clock_.elapsed() / 1000.0;
            restart_->close();
        }
    }

    void close_progress() {
        // ask_abort, upload and the destructor may each call this for the same window.
        if (progress_) progress_->finish();
    }

    // Callbacks for the worker: each hands its work to this object's thread.
    ProgressCallback callback() {
        // The report is queued without waiting for the window to paint; only the gate can hold the
        // worker. The result is false once an abort is confirmed.
        return [this](int s, qint64 d, qint64 t) {
            QMetaObject::invokeMethod(this, [this, s, d, t] { report(s, d, t); }, Qt::QueuedConnection);
            return gate.wait();
        };
    }
    // The callbacks capture this object, so the context must not be used after it is gone.
    ActivationContext context() {
        ActivationContext c;
        c.watch.shown = [this](bool on) {
            QMetaObject::invokeMethod(this, [this, on] { show_restart_wait(on); }, Qt::QueuedConnection);
        };
        // Waits out an open abort question first, then gives up for either a confirmed abort or
        // the restart window's own "Abort".
        c.watch.abandoned = [this] { return !gate.wait() || abandoned.load(); };
        // Blocks the worker until the message box is closed. It must be called from the worker: a
        // blocking queued call from the GUI thread to itself would deadlock.
        c.error = [this](const QString& text) {
            QMetaObject::invokeMethod(this, [this, text] { msgbox_critical(text, parent_); },
                                      Qt::BlockingQueuedConnection);
        };
        return c;
    }

    Gate gate;
    // Written by the GUI thread and read by the worker, hence atomic.
    std::atomic<bool> abandoned{false};
    double restart_wait_s = 0;  // how long the last restart wait lasted

private:
    QString dest_;
    QWidget* parent_;
    SeriesStep step_;
    // The window deletes itself on close, so a plain pointer would dangle.
    QPointer<FlashProgressDialog> progress_;
    QPointer<QProgressDialog> restart_;
    QElapsedTimer restart_clock_;
    Estimate estimate_;
    bool asking_ = false;
    int stage_ = -1;
    qint64 maximum_ = -1;
};

// Rounds up, so the text does not promise too little: 12.3 gives 13 s, and 90 switches to minutes,
// where 1.5 becomes 2.
QString seconds_text(double s) {
    if (s < 1) return QStringLiteral("less than 1 s left");
    if (s < 90) return QStringLiteral("about %1 s left").arg(std::lround(std::ceil(s)));
    return QStringLiteral("about %1 min left").arg(std::lround(std::ceil(s / 60)));
}

}  // namespace

FlashProgressDialog::FlashProgressDialog(QWidget* parent) : QProgressDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Flash progress"));
    setWindowIcon(QIcon(ICON_REGULAR));
    // Otherwise the dialog would reset and hide itself as soon as the value reached the maximum,
    // which can happen at the end of a stage.
    setAutoReset(false);
    setAutoClose(false);
    setMinimumDuration(0);
    setWindowModality(Qt::ApplicationModal);
    setMinimumSize(420, 50);
    setRange(0, 1);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button->setToolTip(QStringLiteral("Asks whether to abort; the upload waits for the answer"));
    setCancelButton(cancel_button);
    // Cancel only asks: the dialog's own reaction (hide and reset) is not wanted.
    disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    connect(this, &QProgressDialog::canceled, this, &FlashProgressDialog::abortRequested);
}

void FlashProgressDialog::finish() {
    // Must be set before close(), or closeEvent would refuse and ask for an abort instead.
    finished_ = true;
    close();
}

void FlashProgressDialog::closeEvent(QCloseEvent* event) {
    if (finished_) {
        // Skips QProgressDialog's own handler, which emits canceled and would turn a regular
        // finish into an abort request.
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    Q_EMIT abortRequested();
}

void FlashProgressDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        Q_EMIT abortRequested();
        return;
    }
    QProgressDialog::keyPressEvent(event);
}

void FlashProgressDialog::reject() {
    if (finished_) {
        QProgressDialog::reject();
        return;
    }
    Q_EMIT abortRequested();
}

QString progress_label(const QString& dest, int stage, const SeriesStep& step, std::optional<double> seconds_left) {
    // The label is rich text, so the destination is escaped. Stages count from 0 and are shown
    // from 1.
    QString text = QStringLiteral("<b>%1</b> Stage %2/4: ").arg(dest.toHtmlEscaped()).arg(stage + 1) + stage_label(stage);
    text += QStringLiteral("<br>Component %1 of %2").arg(step.index).arg(step.count);
    if (seconds_left) text += QStringLiteral(" \u2013 ") + seconds_text(*seconds_left);
    return text;
}

QString restart_wait_label(const QString& dest, const SeriesStep& step, double limit_s) {
    const QString limit = QStringLiteral("<br>Waiting at most %1 s").arg(std::lround(limit_s));
    // An empty destination means a plain reboot, which has no component or place in a series to
    // name.
    if (dest.isEmpty()) return QStringLiteral("Waiting for unit to restart...") + limit;
    return QStringLiteral("Waiting for unit to restart after the <b>%1</b> update (component %2 of %3)...")
               .arg(dest.toHtmlEscaped())
               .arg(step.index)
               .arg(step.count) +
           limit;
}

void run_off_gui(const std::function<void()>& work) {
    // An exception leaving the thread function would end the program, so it is carried over and
    // rethrown in the caller.
    std::exception_ptr failure;
    QThread* thread = QThread::create([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    QEventLoop loop;
    // Connected before the start, so that a worker which ends quickly cannot finish unnoticed.
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    if (!thread->isFinished()) loop.exec();
    // Joins the thread before it is deleted and before failure, or anything else the work wrote by
    // reference, is read.
    thread->wait();
    delete thread;
    if (failure) std::rethrow_exception(failure);
}

UploadOutcome upload(const std::shared_ptr<JUVDevice>& dev, const QString& dest, const QByteArray& data,
                     std::optional<uint32_t> crc, QWidget* parent, const ActivationFactory& activate,
                     const SeriesStep& step) {
    ProgressWindows windows(dest, parent, step);
    windows.open_progress();
    const ActivationContext context = windows.context();
    const Activation activation = activate ? activate(context) : Activation();
    UploadOutcome outcome;
    try {
        run_off_gui([&] {
            outcome = run_upload(*dev, dest, data, crc, windows.callback(), activation, context.watch);
        });
    } catch (...) {
        // Closed before the failure goes on, so the caller's error message is not shown beside an
        // application-modal window.
        windows.close_progress();
        throw;
    }
    windows.close_progress();
    outcome.restart_wait_s = windows.restart_wait_s;
    // An abort confirmed during the activation's restart wait ended the activation.
    if (!outcome.result && windows.gate.aborted()) outcome.activated = false;
    return outcome;
}

bool reboot_with_window(const std::shared_ptr<JUVDevice>& dev, const ActivationFactory& activate,
                        QWidget* parent) {
    ProgressWindows windows(QString(), parent, SeriesStep{});
    const Activation activation = activate(windows.context());
    // The factory returned no activation: nothing has to run, and that counts as success.
    if (!activation) return true;
    bool result = false;
    // There is no progress window here, so the progress callback agrees to everything; the
    // operator can stop the wait only through the restart window.
    run_off_gui([&] { result = activation(*dev, [](int, qint64, qint64) { return true; }); });
    return result;
}

}  // namespace fwupd
