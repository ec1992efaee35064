#include "kpx_app/kpx_probe.h"

#include <QCheckBox>
#include <algorithm>
#include <QCoreApplication>
#include <QDateTime>
#include <QPixmap>
#include <QTimer>
#include <time.h>
#include <unistd.h>

#include "core/program/qt_handover_tsan.h"
#include "core/program/resources.h"
#include "gui/toolkit/juvui_testing.h"
#include "kpx_app/kpx_app.h"

namespace {

// CPU time of the calling thread, in milliseconds.
qint64 thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Time the calling thread has spent waiting for a core (runnable, not running), in
// milliseconds; -1 where the kernel does not say.
qint64 thread_wait_ms() {
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 2 ? fields[1].toLongLong() / 1000000 : -1;
}

QString now_text() {
    return QString::number(QDateTime::currentMSecsSinceEpoch() / 1000.0, 'f', 3);
}

}  // namespace

KPXProbe* KPXProbe::attach_from_environment(KPXApp* app) {
    const QString file = qEnvironmentVariable("KPX_PROBE");
    if (file.isEmpty()) return nullptr;
    return new KPXProbe(app, file, qEnvironmentVariable("KPX_PROBE_DATALOG"));
}

// The window's icon as the window holds it, and the logo, each with the file it comes from,
// so that an installed program shows that it finds its own data files.
QString KPXProbe::images_line() const {
    const QtPoolWorkUnchecked icon_conversion;  // Qt converts the large icon on its pool
    const QSize icon = app_->windowIcon().pixmap(QSize(256, 256)).size();
    const QSize logo = QPixmap(LOGO_LARGE).size();
    return QStringLiteral("images %1 %2x%3 %4 %5x%6")
        .arg(ICON_REGULAR)
        .arg(icon.width())
        .arg(icon.height())
        .arg(LOGO_LARGE)
        .arg(logo.width())
        .arg(logo.height());
}

KPXProbe::KPXProbe(KPXApp* app, const QString& file, const QString& datalog_path)
    : QObject(app), app_(app), file_(file) {
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    write_line(QStringLiteral("start %1").arg(::getpid()));
    write_line(images_line());

    juvui::testing::set_msgbox_responder([this](const juvui::testing::MsgboxRecord& box) {
        write_line(QStringLiteral("box ") + box.title);
        return box.kind == juvui::testing::MsgboxKind::Question ? QMessageBox::Yes
                                                                 : QMessageBox::Ok;
    });

    connect(app_, &KPXApp::report_shown, this, [this] { write_line(QStringLiteral("report")); });
    // After the window's close, which writes what the data log holds back.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &KPXProbe::finish);

    heartbeat_ = new QTimer(this);
    heartbeat_->setTimerType(Qt::PreciseTimer);
    heartbeat_->setInterval(10);
    connect(heartbeat_, &QTimer::timeout, this, &KPXProbe::tick);
    second_ = new QTimer(this);
    second_->setInterval(1000);
    connect(second_, &QTimer::timeout, this, &KPXProbe::each_second);
    since_tick_.start();
    cpu_at_tick_ = thread_cpu_ms();
    wait_at_tick_ = thread_wait_ms();
    heartbeat_->start();
    second_->start();

    if (!datalog_path.isEmpty()) {
        app_->log.choose_location(datalog_path);
        app_->log_enabled->setChecked(true);
    }
}

void KPXProbe::tick() {
    const qint64 gap = since_tick_.restart();
    const qint64 cpu = thread_cpu_ms();
    const qint64 wait = thread_wait_ms();
    if (gap > gap_in_second_ms_) {
        gap_in_second_ms_ = gap;
        gap_cpu_ms_ = cpu - cpu_at_tick_;
        gap_wait_ms_ = wait - wait_at_tick_;
    }
    busy_in_second_ms_ = std::max(busy_in_second_ms_, cpu - cpu_at_tick_);
    cpu_at_tick_ = cpu;
    wait_at_tick_ = wait;
}

void KPXProbe::each_second() {
    // The gap still open counts too (the next tick measures it in full).
    // With the GUI thread's own CPU time in that gap and its time waiting for a core: a gap
    // spent working is the program's, a gap spent waiting for a core is the machine's, and
    // the rest the thread was blocked.
    const qint64 open = since_tick_.elapsed();
    if (open > gap_in_second_ms_) {
        gap_in_second_ms_ = open;
        gap_cpu_ms_ = thread_cpu_ms() - cpu_at_tick_;
        gap_wait_ms_ = thread_wait_ms() - wait_at_tick_;
    }
    write_line(QStringLiteral("gap %1 %2 %3 %4")
                   .arg(gap_in_second_ms_)
                   .arg(gap_cpu_ms_)
                   .arg(gap_wait_ms_)
                   .arg(busy_in_second_ms_));
    gap_in_second_ms_ = 0;
    busy_in_second_ms_ = 0;
    gap_cpu_ms_ = 0;
    gap_wait_ms_ = 0;
    write_line(QStringLiteral("log %1 %2").arg(app_->log.samples_logged).arg(pending()));
}

void KPXProbe::finish() {
    if (finished_) return;
    finished_ = true;
    heartbeat_->stop();
    second_->stop();
    write_line(QStringLiteral("end %1 %2").arg(app_->log.samples_logged).arg(pending()));
}

int KPXProbe::pending() const {
    return app_->log.backlog_counter + app_->log.carried();
}

void KPXProbe::write_line(const QString& text) {
    if (!file_.isOpen()) return;
    file_.write((now_text() + QLatin1Char(' ') + text + QLatin1Char('\n')).toUtf8());
    file_.flush();
}
