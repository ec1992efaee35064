#include "core/laser/event_backlog.h"

#include <QDateTime>
#include <QStringList>
#include <cmath>
#include <limits>

#include "core/link/errors.h"
#include "core/link/reply.h"

namespace {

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

// The backlog window: seconds since the newest entry seen, plus one. A clock set back since
// then still asks for a short window, never for the whole log (0).
unsigned backlog_window(double now, double t_last) {
    const double span = std::floor(now - t_last + 1.0);
    if (span < 1.0) return 1;
    if (span >= std::numeric_limits<unsigned>::max()) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(span);
}

}  // namespace

double wall_clock_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

double exchange_midpoint(double sent, double received) {
    return sent + (received - sent) / 2;
}

QString EventBacklog::command(double now) const {
    const unsigned window = last_.time ? backlog_window(now, *last_.time) : 0;
    return QString::asprintf("LOG,BACKLOG,%u", window);
}

QVector<EventBacklog::Entry> EventBacklog::apply(const QString& reply, double now) {
    if (reply.isEmpty()) return {};

    // Parsed whole first: a malformed record adds nothing from this reply.
    struct Parsed {
        double t;
        EventRecord record;
    };
    QVector<Parsed> records;  // newest first, as they arrive
    for (const QString& text : reply.split(QLatin1Char('\r'))) {
        const EventRecord parsed = parse_record(text);
        // An age reaching back before 1970 is a corrupt record, not a time to show.
        if (parsed.age_s > now) throw ValueError(invalid_record(text));
        records.push_back({now - parsed.age_s, parsed});
    }

    // The requested window starts with the newest entry already seen (and may hold a few seen
    // just before it), so the seen entries are matched from the oldest end of the reply: the
    // longest run of the latest seen entries that the reply begins with is old, every record
    // after it is new, repeats of a seen message included.
    const auto same = [](const Seen& seen, const Parsed& p) {
        return std::abs(p.t - *seen.time) < 2.0 && p.record.message == seen.message;
    };
    const int n = records.size();
    int old = 0;
    if (last_.time) {
        for (int k = std::min(n, int(recent_.size())); k > 0 && old == 0; --k) {
            bool match = true;
            for (int j = 0; match && j < k; ++j)  // recent_'s last k against the oldest k
                match = same(recent_[recent_.size() - k + j], records[n - 1 - j]);
            if (match) old = k;
        }
    }
    const int fresh = n - old;  // records[0 .. fresh-1] are new, newest first
    if (fresh == 0) return {};

    last_ = Seen{records[0].t, records[0].record.message};
    for (int i = fresh - 1; i >= 0; --i) recent_.push_back({records[i].t, records[i].record.message});
    constexpr int kRecentKept = 64;
    if (recent_.size() > kRecentKept) recent_.remove(0, recent_.size() - kRecentKept);

    QVector<Entry> entries;
    entries.reserve(fresh);
    for (int i = fresh - 1; i >= 0; --i) {
        // The second the event happened in, as the device's whole-second age places it.
        const double second = std::floor(records[i].t);
        const QString shown = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(second))
                                  .toString(QStringLiteral("HH:mm:ss"));
        entries.push_back({shown + EVENT_ITEM_SPACER + records[i].record.message,
                           records[i].record.code, second, records[i].record.message});
    }
    return entries;
}

void EventBacklog::reset() {
    last_ = Seen{};
    recent_.clear();
}
