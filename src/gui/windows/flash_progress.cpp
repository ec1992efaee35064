#include "gui/windows/flash_progress.h"

#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <atomic>
#include <exception>

#include "core/link/juvdevice.h"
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

// The windows of one upload; lives in the GUI thread. The worker reads only the two flags.
class ProgressWindows : public QObject {
public:
    ProgressWindows(QString dest, QWidget* parent) : dest_(std::move(dest)), parent_(parent) {}
    ~ProgressWindows() override {
        close_progress();
        show_restart_wait(false);
    }

    void open_progress() {
        progress_ = prog_bar(QString(), 1, parent_, QStringLiteral("Abort"), QStringLiteral("Flash progress"));
        progress_->setCancelButton(nullptr);
        stage_ = -1;
        maximum_ = -1;
    }

    // The progress callback's work, in the GUI thread.
    void report(int stage, qint64 done, qint64 total) {
        if (aborted) return;
        if (total != 0) {
            juvlog::debug(logger(), QStringLiteral("FLASH progress: %1% -- stage %2 done %3 of %4")
                                        .arg(100 * done / total, 3).arg(stage).arg(done).arg(total));
        }
        if (!progress_) {
            // Closing the window cancelled it.
            if (msgbox_yesno(parent_, QStringLiteral("Confirm abort"), kConfirmAbort)) {
                aborted = true;
                return;
            }
            open_progress();
        }
        // Large images count bytes beyond int: the bar shows kilobytes then.
        const int scale = total > (1 << 30) ? 1024 : 1;
        if (stage != stage_) {
            progress_->setLabelText(QStringLiteral("<b>%1</b> Stage %2/4: ").arg(dest_).arg(stage + 1) +
                                    stage_label(stage));
            stage_ = stage;
        }
        if (total != maximum_) {
            progress_->setMaximum(static_cast<int>(total / scale));
            maximum_ = total;
        }
        if (stage == 0 && done == 0) progress_->setMaximum(0);
        progress_->setValue(static_cast<int>(done / scale));
    }

    void show_restart_wait(bool on) {
        if (on && !restart_) {
            abandoned = false;
            restart_ = prog_bar(QStringLiteral("Waiting for unit to restart..."), 0, parent_,
                                QStringLiteral("Abort"), QStringLiteral("Rebooting"));
            restart_->setValue(0);
            QObject::connect(restart_, &QProgressDialog::canceled, this, [this] { abandoned = true; });
        } else if (!on && restart_) {
            restart_->close();
        }
    }

    void close_progress() {
        if (progress_) progress_->close();
    }

    // Callbacks for the worker: each hands its work to this object's thread.
    ProgressCallback callback() {
        return [this](int s, qint64 d, qint64 t) {
            QMetaObject::invokeMethod(this, [this, s, d, t] { report(s, d, t); }, Qt::QueuedConnection);
            return !aborted.load();
        };
    }
    ActivationContext context() {
        ActivationContext c;
        c.watch.shown = [this](bool on) {
            QMetaObject::invokeMethod(this, [this, on] { show_restart_wait(on); }, Qt::QueuedConnection);
        };
        c.watch.abandoned = [this] { return abandoned.load(); };
        c.error = [this](const QString& text) {
            QMetaObject::invokeMethod(this, [this, text] { msgbox_critical(text, parent_); },
                                      Qt::BlockingQueuedConnection);
        };
        return c;
    }

    std::atomic<bool> aborted{false};
    std::atomic<bool> abandoned{false};

private:
    QString dest_;
    QWidget* parent_;
    QPointer<QProgressDialog> progress_;
    QPointer<QProgressDialog> restart_;
    int stage_ = -1;
    qint64 maximum_ = -1;
};

}  // namespace

void run_off_gui(const std::function<void()>& work) {
    std::exception_ptr failure;
    QThread* thread = QThread::create([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    if (!thread->isFinished()) loop.exec();
    thread->wait();
    delete thread;
    if (failure) std::rethrow_exception(failure);
}

UploadOutcome upload(const std::shared_ptr<JUVDevice>& dev, const QString& dest, const QByteArray& data,
                     std::optional<uint32_t> crc, QWidget* parent, const ActivationFactory& activate) {
    ProgressWindows windows(dest, parent);
    windows.open_progress();
    const ActivationContext context = windows.context();
    const Activation activation = activate ? activate(context) : Activation();
    UploadOutcome outcome;
    try {
        run_off_gui([&] {
            outcome = run_upload(*dev, dest, data, crc, windows.callback(), activation, context.watch);
        });
    } catch (...) {
        windows.close_progress();
        throw;
    }
    windows.close_progress();
    return outcome;
}

bool reboot_with_window(const std::shared_ptr<JUVDevice>& dev, const ActivationFactory& activate,
                        QWidget* parent) {
    ProgressWindows windows(QString(), parent);
    const Activation activation = activate(windows.context());
    if (!activation) return true;
    bool result = false;
    run_off_gui([&] { result = activation(*dev, [](int, qint64, qint64) { return true; }); });
    return result;
}

}  // namespace fwupd
