// KPXApp: the data-logging controls, and what the operator learns when the data-log file
// cannot be written.
#include <QCheckBox>
#include <QComboBox>
#include <QTextStream>

#include "gui/controls/button.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"
#include "kpx_app/kpx_app.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("kpx_app.kpx_app_datalog");
    return l;
}

}  // namespace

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
        data_log_failing_ = true;
        const bool discard = msgbox_yesno(
            this, QStringLiteral("Data log"),
            QStringLiteral("<b>%1 samples could not be written</b> to the data log file:<br>%2"
                           "<p>Stop logging and discard them?")
                .arg(log.backlog_counter)
                .arg(error_text(e).toHtmlEscaped()));
        if (!discard) {
            const auto guard = blocked(log_enabled);
            log_enabled->setChecked(true);
            return;
        }
        juvlog::warning(logger(), QStringLiteral("%1 samples discarded at the operator's request")
                                      .arg(log.backlog_counter));
        log.backlog_counter = 0;
        log.enabled = false;
        data_log_failing_ = false;
    }
    btn_log_location->setEnabled(true);
    log_interval->setEnabled(true);
}

void KPXApp::choose_log_location() {
    const auto path =
        file_dialog(this, QStringLiteral("Create log file."), QStringLiteral(".csv"), false);
    if (!path) return;
    log.choose_location(*path);
}

void KPXApp::flush_pending_samples(const QString& why) {
    try {
        data_log_written(log.flush());
    } catch (const std::exception& e) {
        juvlog::error(logger(), QStringLiteral("Data log not written at %1").arg(why));
        data_log_failed(e);
    }
}

void KPXApp::data_log_written(int rows) {
    if (rows > 0 && data_log_failing_) {
        data_log_failing_ = false;
        juvlog::info(logger(), QStringLiteral("The data log is written again"));
    }
}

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
