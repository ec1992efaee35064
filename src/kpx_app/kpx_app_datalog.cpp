// KPXApp: the data-logging controls, and what the operator learns when the data-log file
// cannot be written.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSettings>
#include <QTextStream>

#include "core/laser/kpx_common.h"
#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"
#include "kpx_app/kpx_app.h"

namespace {

// The logger is fetched on first use, not during static initialisation, and C++ makes that
// initialisation thread-safe.
const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_datalog");
    return l;
}

// Settings that keep the operator's choices from one session to the next.
const QString LOCATION_KEY = QStringLiteral("datalog_location");
const QString INTERVAL_KEY = QStringLiteral("datalog_interval");

// Width of the location text before it is shortened in the middle.
constexpr int kLocationWidth = 240;

}  // namespace

// Stored choices are restored before the signals are connected, so restoring neither writes the
// settings again nor starts logging. The group is built and wired even when it ends up hidden, so
// the other methods can use its widgets without null checks.
QWidget* KPXApp::build_data_logging_group() {
    data_logging = new QGroupBox(QStringLiteral("Data Logging"), this);
    data_logging->setFont(font_1());  // as the window's other groups
    auto* grid = new QGridLayout(data_logging);

    btn_log_location = new PushButton(QStringLiteral("Choose"), data_logging);
    grid->addWidget(new QLabel(QStringLiteral("File location:"), data_logging), 0, 0);
    grid->addWidget(btn_log_location, 0, 1);
    log_location = new QLabel(data_logging);
    log_location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(log_location, 1, 0, 1, 2);

    log_interval = new QComboBox(data_logging);
    log_interval->setEditable(false);
    // With juv set, the one-minute entry comes first and is the default. A stored "1 minute" is
    // not found in a session without it: findText() gives -1 and the first entry, "1 hour", stays
    // selected.
    if (juv) log_interval->addItem(QStringLiteral("1 minute"));
    log_interval->addItems({QStringLiteral("1 hour"), QStringLiteral("4 hours"),
                            QStringLiteral("12 hours"), QStringLiteral("Daily")});
    grid->addWidget(new QLabel(QStringLiteral("File split interval:"), data_logging), 2, 0);
    grid->addWidget(log_interval, 2, 1);

    log_enabled = new QCheckBox(data_logging);
    log_enabled->setChecked(false);
    grid->addWidget(new QLabel(QStringLiteral("Enabled:"), data_logging), 3, 0);
    grid->addWidget(log_enabled, 3, 1);

    // The location and split interval of the last session.
    QSettings settings;
    log.choose_location(settings.value(LOCATION_KEY).toString());
    const int interval = log_interval->findText(settings.value(INTERVAL_KEY).toString());
    if (interval >= 0) log_interval->setCurrentIndex(interval);
    show_log_location();

    connect(btn_log_location, &QPushButton::pressed, this, &KPXApp::choose_log_location);
    connect(log_enabled, &QCheckBox::toggled, this, &KPXApp::log_enabled_toggled);
    connect(log_interval, &QComboBox::currentTextChanged, this,
            [](const QString& text) { QSettings().setValue(INTERVAL_KEY, text); });
    // Hidden unless asked for on the command line or in the settings.
    const bool wanted =
        show_data_logging_ ||
        QSettings().value(QStringLiteral("show_data_logging"), false).toBool();
    data_logging->setVisible(wanted);
    return data_logging;
}

// The tooltip holds the full path and doubles as the record of what is shown, since the shortened
// label text cannot be compared. An unchanged location returns before the text is measured.
void KPXApp::show_log_location() {
    const QString where = QDir::toNativeSeparators(log.location());
    if (log_location->toolTip() == where) return;
    log_location->setToolTip(where);
    log_location->setText(
        log_location->fontMetrics().elidedText(where, Qt::ElideMiddle, kLocationWidth));
}

// Location and interval are frozen while logging is on. They are released only when stop_logging()
// has succeeded or the operator has given the pending samples up.
void KPXApp::log_enabled_toggled(bool checked) {
    if (checked) {
        btn_log_location->setEnabled(false);
        log_interval->setEnabled(false);
        log.start_logging(log_interval->currentText());
        return;
    }
    try {
        data_log_written(log.stop_logging());
    } catch (const std::exception& e) {
        // The samples stay pending and logging stays on; the operator decides whether to give
        // them up, so that a broken location never traps the controls.
        juvlog::exception(logger(),
                          QStringLiteral("Data log not written when logging was switched off"), e);
        // Set before the box opens: a write that fails while it waits is then logged by
        // data_log_failed() without a second box.
        data_log_failing_ = true;
        const bool discard = msgbox_yesno(
            this, QStringLiteral("Data log"),
            QStringLiteral("<b>%1 samples could not be written</b> to the data log file:<br>%2"
                           "<p>Stop logging and discard them?")
                .arg(log.backlog_counter)
                .arg(error_text(e).toHtmlEscaped()));
        if (!discard) {
            // Without the guard, ticking the box again would emit toggled and run the switch-on
            // branch, calling start_logging() on a log that was never stopped.
            const auto guard = blocked(log_enabled);
            log_enabled->setChecked(true);
            return;
        }
        // The count is read again because samples may arrive while the box is open, and it is
        // logged before it is zeroed.
        juvlog::warning(logger(), QStringLiteral("%1 samples discarded at the operator's request")
                                      .arg(log.backlog_counter));
        // stop_logging() threw, so logging is switched off by hand here. Clearing the flag lets a
        // failure in a later run open its box again.
        log.backlog_counter = 0;
        log.enabled = false;
        data_log_failing_ = false;
    }
    btn_log_location->setEnabled(true);
    log_interval->setEnabled(true);
}

void KPXApp::choose_log_location() {
    const auto path = file_dialog(this, QStringLiteral("Create log file."),
                                  QStringLiteral("CSV files (*.csv)"), false);
    if (!path) return;
    log.choose_location(*path);
    // A path from which no prefix can be made is still handed to the log, but it is not remembered
    // for the next session.
    if (prefix_from_chosen_path(*path)) QSettings().setValue(LOCATION_KEY, *path);
    show_log_location();
}

void KPXApp::flush_pending_samples(const QString& why) {
    try {
        data_log_written(log.flush());
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Data log not written at %1").arg(why));
        data_log_failed(e);
    }
}

// Zero rows prove nothing about the file, since nothing was written. After a failure, a flush of 0
// rows leaves the flag set; one of 5 rows clears it and logs the recovery.
void KPXApp::data_log_written(int rows) {
    show_log_location();
    if (rows > 0 && data_log_failing_) {
        data_log_failing_ = false;
        juvlog::info(logger(), QStringLiteral("The data log is written again"));
    }
}

// Every failure reported here reaches the log and stderr, but only the first of a spell opens a
// box.
void KPXApp::data_log_failed(const std::exception& error) {
    juvlog::exception(logger(), QStringLiteral("Data log write failed"), error);
    QTextStream(stderr) << "Data log write failed: " << error_text(error) << Qt::endl;
    if (data_log_failing_) return;  // the operator knows already
    // Set first: the box runs an event loop in which further reports arrive.
    data_log_failing_ = true;
    msgbox_critical(
        QStringLiteral("The data log file cannot be written:<br>%1<p>The samples already in the "
                       "file are kept. The latest samples not yet written (up to %2) are held and "
                       "written once the file can be written again.")
            .arg(error_text(error).toHtmlEscaped())
            .arg(log.graph_backlog),
        this, QStringLiteral("Error"));
}

// No box opens here: the count and reason are kept for report_unwritten_samples(), which must run
// afterwards. With 40 in the backlog and 5 carried, 45 are reported. Logging is switched off even
// when the flush fails.
void KPXApp::flush_at_close() {
    try {
        log.flush();
    } catch (const std::exception& e) {
        unwritten_at_close_ = log.backlog_counter + log.carried();
        unwritten_reason_ = error_text(e);
        juvlog::exception(logger(), QStringLiteral("Data log not written at closing"), e);
    }
    log.enabled = false;
}

void KPXApp::report_unwritten_samples() {
    if (unwritten_at_close_ == 0) return;
    const int lost = unwritten_at_close_;
    // Cleared before the box opens, so a second call, even from the box's event loop, does not
    // report the same loss twice.
    unwritten_at_close_ = 0;
    const QString summary =
        QStringLiteral("%1 samples could not be written to the data log and are lost").arg(lost);
    juvlog::error(logger(), summary + QStringLiteral(": ") + unwritten_reason_);
    QTextStream(stderr) << QFileInfo(QCoreApplication::applicationFilePath()).fileName() << ": "
                        << summary << ": "
                        << unwritten_reason_ << Qt::endl;
    // A stop signal asks the program to end now: no box that waits for someone to answer.
    if (!property("closed_by_signal").toBool())
        msgbox_critical(QStringLiteral("<b>%1.</b><br>%2")
                            .arg(summary.toHtmlEscaped(), unwritten_reason_.toHtmlEscaped()),
                        this, QStringLiteral("Data log"));
    Q_EMIT samples_lost(lost);
}
