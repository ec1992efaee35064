#pragma once
// A device's event log as read through the backlog query, free of widgets: the query for the
// time since the newest entry seen, and the parse of its reply into the entries not seen yet.
// The event log view and the device server both read the log through it.
#include <QString>
#include <QVector>
#include <optional>

// Between an entry's time stamp and its message.
inline const QString EVENT_ITEM_SPACER = QStringLiteral("    ");

class EventBacklog {
public:
    // An entry seen: its event time (seconds since the epoch) and message.
    struct Seen {
        std::optional<double> time;
        QString message;
    };
    // A new entry: "HH:mm:ss" local time, the spacer and the message; and its event code.
    struct Entry {
        QString text;
        int code = 0;
    };

    // "LOG,BACKLOG,%u": 0 (the whole log) before any entry, else the seconds since the newest
    // entry seen plus one, so that this entry comes back and can be recognised.
    QString command(double now) const;
    // The reply's entries that were not seen yet, oldest first; they become the seen ones.
    // A malformed record adds nothing and throws ValueError.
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
