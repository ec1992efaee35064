/*
 * Shows a device's events as list rows and keeps them up to date. query() asks the device for its
 * backlog and hands the text to apply_backlog(), which appends rows, emits gotEvent and follows
 * the newest row; poll() calls query() from the timer and logs what it throws. backlog_ remembers
 * what was seen and supplies the next command, so clearing the rows and resetting backlog_ are
 * separate acts. The export reads the data roles stored with each row.
 */
#include "gui/windows/logui.h"

#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>
#include <QTimer>
#include <QVector>
#include <stdexcept>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.logui");
    return l;
}

double system_clock() {
    return wall_clock_seconds();
}

// "2026-12-16 08:23:19    3    Lock lost": local date and time, event code and message. An
// entry without them (added by other means) is written as shown.
QString export_line(const QListWidgetItem* entry) {
    const QVariant time = entry->data(EventLogWidget::EventTimeRole);
    if (!time.isValid()) return entry->text();
    const QString when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time.toDouble()))
                             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return when + EVENT_ITEM_SPACER + QString::number(entry->data(EventLogWidget::EventCodeRole).toInt()) +
           EVENT_ITEM_SPACER + entry->data(EventLogWidget::EventMessageRole).toString();
}

}  // namespace

EventLogWidget::EventLogWidget(QWidget* parent, std::shared_ptr<JUVDevice> dev,
                               std::optional<int> interval_ms)
    : QListWidget(parent), dev_(std::move(dev)), clock_(system_clock) {
    setMinimumWidth(260);
    if (interval_ms) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &EventLogWidget::poll);
        timer_->start(*interval_ms);
        // The timer first fires after a full interval, so the first query is made here. Its
        // gotEvent signals go out before the creator can connect to them.
        poll();
    }
}

EventLogWidget::~EventLogWidget() = default;

void EventLogWidget::setDevice(std::shared_ptr<JUVDevice> dev) {
    dev_ = std::move(dev);
}

void EventLogWidget::set_clock(Clock clock) {
    clock_ = clock ? std::move(clock) : system_clock;
}

std::optional<bool> EventLogWidget::query() {
    if (!dev_) return std::nullopt;
    const double sent = clock_();
    Reply reply;
    double t = sent;
    try {
        reply = dev_->ask(backlog_command(sent));
        // The clock is read on both sides of the exchange, and apply_backlog() gets a time made
        // from both readings, not the sending time alone.
        t = exchange_midpoint(sent, clock_());
    } catch (const std::exception& e) {
        // A lost link or an error reply: try again at the next poll, without bothering anyone.
        juvlog::debug(logger(), QStringLiteral("Event log query failed: ") + error_text(e));
        return false;
    }
    // This stands outside the try block, so a reply that is not text reaches the caller as an
    // exception instead of counting as a failed link.
    if (!reply.is_text())
        throw ValueError(QStringLiteral("Invalid event log reply: %1").arg(reply.display()));
    return apply_backlog(reply.text(), t);
}

QString EventLogWidget::backlog_command(double now) const {
    return backlog_.command(now);
}

bool EventLogWidget::apply_backlog(const QString& reply, double now) {
    // Taken before rows are added: with 5 rows, current row 4 means follow the newest, while
    // current row 2 keeps the selection where it is. No current row counts as following.
    const bool following = currentRow() < 0 || currentRow() == count() - 1;
    // The backlog holds the new last entry before the entries are announced, so that a
    // receiver that queries again at once does not get them twice.
    const QVector<EventBacklog::Entry> entries = backlog_.apply(reply, now);
    if (entries.isEmpty()) return false;
    for (const EventBacklog::Entry& entry : entries) {
        auto* item = new QListWidgetItem(entry.text);
        item->setData(EventTimeRole, entry.time);
        item->setData(EventCodeRole, entry.code);
        item->setData(EventMessageRole, entry.message);
        const auto colour = EVENT_CODE_COLS.constFind(entry.code);
        if (colour != EVENT_CODE_COLS.constEnd()) item->setBackground(QColor(*colour));
        addItem(item);
        Q_EMIT gotEvent(entry.text);
    }
    // A gotEvent receiver may have emptied the list in the meantime, hence the check of count().
    if (following && count() > 0) {
        setCurrentRow(count() - 1);
        scrollToItem(currentItem());
    }
    show();
    return true;
}

std::optional<bool> EventLogWidget::resetBacklog() {
    clear();
    // Without this the next command would still build on the last entry seen, and the cleared view
    // would not get the older entries back.
    backlog_.reset();
    return query();
}

void EventLogWidget::poll() {
    // Nothing may escape into Qt's event loop, which does not support exceptions thrown from
    // slots.
    try {
        query();
    } catch (const std::exception& e) {
        juvlog::exception(logger(), QStringLiteral("Event log query failed"), e);
    } catch (...) {
        juvlog::error(logger(), QStringLiteral("Event log query failed: unknown exception type"));
    }
}

void EventLogWidget::copyEntry() {
    if (QListWidgetItem* entry = currentItem())
        QGuiApplication::clipboard()->setText(entry->text());
}

void EventLogWidget::exportLog() {
    if (count() == 0) return;
    const auto path = file_dialog(this, QStringLiteral("Save log entries"),
                                  QStringLiteral("Text files (*.txt)"), false);
    if (!path) return;

    QStringList lines;
    lines.reserve(count());
    for (int row = 0; row < count(); ++row) lines << export_line(item(row));

    // Text mode writes the platform's line breaks; the stream uses the system's encoding.
    QSaveFile file(*path);
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed export
    // leaves an existing file as it was.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()).toStdString());
    QTextStream out(&file);
    out << lines.join(QLatin1Char('\n'));
    // The stream buffers its text, which must reach the file before commit().
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()).toStdString());
    juvlog::info(logger(), QStringLiteral("Event log exported to %1").arg(*path));
}

QMenu* EventLogWidget::createContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // Clears the rows but leaves backlog_ alone, so cleared events are not fetched again, unlike
    // with resetBacklog().
    connect(menu->addAction(QStringLiteral("Clear &log")), &QAction::triggered, this,
            [this] { clear(); });
    connect(menu->addAction(QStringLiteral("&Copy entry")), &QAction::triggered, this,
            &EventLogWidget::copyEntry);
    connect(menu->addAction(QStringLiteral("&Export log")), &QAction::triggered, this,
            WRAP_EXCEPT(this, &EventLogWidget::exportLog));
    return menu;
}

void EventLogWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::RightButton) {
        QListWidget::mouseReleaseEvent(event);
        return;
    }
    // The pointer deletes the menu once exec() returns; as a mere child it would stay until the
    // widget is destroyed.
    std::unique_ptr<QMenu> menu(createContextMenu(this));
    menu->exec(event->globalPos());
}
