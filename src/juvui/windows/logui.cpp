#include "juvui/windows/logui.h"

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
#include <cmath>
#include <limits>
#include <stdexcept>

#include "juvlog/log.h"
#include "juvui/errors.h"
#include "juvui/juvdevice.h"
#include "juvui/juvui.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.windows.logui");
    return l;
}

double system_clock() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// One backlog record: "H:M:S code message".
struct EventRecord {
    double age_s = 0;
    int code = 0;
    QString message;
};

// The record as the error shows it: a long one (a peer that streams garbage) only by its start
// and length, which keeps the error cheap to build, log and show.
QString quoted(const QString& record) {
    constexpr int kShown = 80;
    if (record.size() <= kShown) return escaped(record);
    return QStringLiteral("%1... (%2 characters)").arg(escaped(record.left(kShown))).arg(record.size());
}

QString invalid_record(const QString& record) {
    return QStringLiteral("Invalid event log record: %1").arg(quoted(record));
}

// A decimal whole number; blanks and line breaks around it are ignored.
qlonglong whole_number(const QString& field, const QString& record) {
    const QString digits = field.trimmed();
    bool ok = !digits.isEmpty();
    for (const QChar c : digits) ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qlonglong value = ok ? digits.toLongLong(&ok) : 0;
    if (!ok) throw ValueError(invalid_record(record));
    return value;
}

EventRecord parse_record(const QString& record) {
    const int first = record.indexOf(QLatin1Char(' '));
    const int second = first < 0 ? -1 : record.indexOf(QLatin1Char(' '), first + 1);
    if (second < 0)
        throw ValueError(invalid_record(record));
    const QStringList age = record.left(first).split(QLatin1Char(':'));
    if (age.size() != 3)
        throw ValueError(invalid_record(record));

    EventRecord parsed;
    parsed.age_s = 3600.0 * whole_number(age[0], record) + 60.0 * whole_number(age[1], record) +
                   whole_number(age[2], record);
    const qlonglong code = whole_number(record.mid(first + 1, second - first - 1), record);
    // Codes beyond int range are simply codes without a colour.
    parsed.code = code > std::numeric_limits<int>::max() ? -1 : static_cast<int>(code);
    parsed.message = record.mid(second + 1);
    return parsed;
}

// The backlog window: seconds since the newest entry shown, plus one so that this entry comes
// back and can be recognised. A clock set back since then still asks for a short window,
// never for the whole log (0).
unsigned backlog_window(double now, double t_last) {
    const double span = std::floor(now - t_last + 1.0);
    if (span < 1.0) return 1;
    if (span >= std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(span);
}

QString local_time_text(double t) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(t)))
        .toString(QStringLiteral("HH:mm:ss"));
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
    const double t = clock_();
    Reply reply;
    try {
        reply = dev_->ask(backlog_command(t));
    } catch (const std::exception& e) {
        // A lost link or an error reply: try again at the next poll, without bothering anyone.
        juvlog::debug(logger(), QStringLiteral("Event log query failed: ") + error_text(e));
        return false;
    }
    if (!reply.is_text())
        throw ValueError(QStringLiteral("Invalid event log reply: %1").arg(reply.display()));
    return apply_backlog(reply.text(), t);
}

QString EventLogWidget::backlog_command(double now) const {
    const unsigned window = last_.time ? backlog_window(now, *last_.time) : 0;
    return QString::asprintf("LOG,BACKLOG,%u", window);
}

bool EventLogWidget::apply_backlog(const QString& reply, double now) {
    if (reply.isEmpty()) return false;
    const LastEntry last = last_;

    // Parsed whole first: a malformed record adds nothing from this reply.
    struct Parsed {
        double t;
        EventRecord record;
    };
    QVector<Parsed> records;  // newest first, as they arrive
    for (const QString& text : reply.split(QLatin1Char('\r'))) {
        const EventRecord parsed = parse_record(text);
        records.push_back({now - parsed.age_s, parsed});
    }

    // The requested window starts with the newest entry already shown (and may hold a few
    // shown just before it), so the shown entries are matched from the oldest end of the
    // reply: the longest run of the latest shown entries that the reply begins with is old,
    // every record after it is new, repeats of a shown message included.
    const auto same = [](const LastEntry& shown, const Parsed& p) {
        return std::abs(p.t - *shown.time) < 2.0 && p.record.message == shown.message;
    };
    const int n = records.size();
    int old = 0;
    if (last.time) {
        for (int k = std::min(n, int(recent_.size())); k > 0 && old == 0; --k) {
            bool match = true;
            for (int j = 0; match && j < k; ++j)  // recent_'s last k against the oldest k
                match = same(recent_[recent_.size() - k + j], records[n - 1 - j]);
            if (match) old = k;
        }
    }
    const int fresh = n - old;  // records[0 .. fresh-1] are new, newest first
    if (fresh == 0) return false;

    const bool following = currentRow() < 0 || currentRow() == count() - 1;
    // Stored before the entries are announced, so that a receiver that queries again at once
    // does not get them twice.
    last_ = LastEntry{records[0].t, records[0].record.message};
    for (int i = fresh - 1; i >= 0; --i) recent_.push_back({records[i].t, records[i].record.message});
    constexpr int kRecentKept = 64;
    if (recent_.size() > kRecentKept) recent_.remove(0, recent_.size() - kRecentKept);
    for (int i = fresh - 1; i >= 0; --i) {
        const QString text =
            local_time_text(records[i].t) + EVENT_ITEM_SPACER + records[i].record.message;
        auto* item = new QListWidgetItem(text);
        const auto colour = EVENT_CODE_COLS.constFind(records[i].record.code);
        if (colour != EVENT_CODE_COLS.constEnd()) item->setBackground(QColor(*colour));
        addItem(item);
        Q_EMIT gotEvent(text);
    }
    if (following && count() > 0) {
        setCurrentRow(count() - 1);
        scrollToItem(currentItem());
    }
    show();
    return true;
}

std::optional<bool> EventLogWidget::resetBacklog() {
    clear();
    last_ = LastEntry{};
    recent_.clear();
    return query();
}

void EventLogWidget::poll() {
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
    for (int row = 0; row < count(); ++row) lines << item(row)->text();

    // Text mode writes the platform's line breaks; the stream uses the system's encoding.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()).toStdString());
    QTextStream out(&file);
    out << lines.join(QLatin1Char('\n'));
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(*path, file.errorString()).toStdString());
    juvlog::info(logger(), QStringLiteral("Event log exported to %1").arg(*path));
}

QMenu* EventLogWidget::createContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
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
    std::unique_ptr<QMenu> menu(createContextMenu(this));
    menu->exec(event->globalPos());
}
