#pragma once
// A device's event log as read through the backlog query, free of widgets: the query for the
// time since the newest entry seen, and the parse of its reply into the entries not seen yet.
// The event log view and the device server both read the log through it.
#include <QString>
#include <QVector>
#include <optional>

// Between an entry's time stamp and its message.
inline const QString EVENT_ITEM_SPACER = QStringLiteral("    ");

// Seconds since the epoch, with fraction.
double wall_clock_seconds();
// The moment the device counted a backlog reply's ages from: the middle of the exchange that
// brought it. (Not the moment the query was asked for: it may wait behind other exchanges, and
// every event would then be placed early by that wait, a second off whenever the wait crossed a
// second boundary.)
double exchange_midpoint(double sent, double received);

class EventBacklog {
public:
    // An entry seen: its event time (seconds since the epoch) and message.
    struct Seen {
        std::optional<double> time;
        QString message;
    };
    // A new entry: "HH:mm:ss" local time, the spacer and the message; its event code, its
    // time (seconds since the epoch, whole seconds as shown) and its message.
    struct Entry {
        QString text;
        int code = 0;
        double time = 0;
        QString message;
    };

    // "LOG,BACKLOG,%u": 0 (the whole log) before any entry, else the seconds since the newest
    // entry seen plus one, so that this entry comes back and can be recognised.
    QString command(double now) const;
    // The reply's entries that were not seen yet, oldest first; they become the seen ones.
    // `now` is the moment the ages count from (exchange_midpoint). A malformed record adds
    // nothing and throws ValueError.
    QVector<Entry> apply(const QString& reply, double now);
    // Forgets every entry seen, so that the next query asks for the whole log.
    void reset();

    const Seen& last() const { return last_; }

private:
    Seen last_;
    // The latest entries seen, oldest first (a few dozen): a backlog reply begins with the
    // tail of these, which is how its new records are told apart from repeats.
    QVector<Seen> recent_;
};
