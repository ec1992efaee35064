#pragma once
// A view of a device's own event log: one line per event with its local time and a background
// colour by event code. New events are fetched with the backlog query, on request or by an
// optional timer, and every new line is announced through gotEvent.
#include <QListWidget>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/laser/event_backlog.h"

class JUVDevice;
class QMenu;
class QMouseEvent;
class QTimer;

// Entry backgrounds by event code; code 0 and codes not listed keep the view's own background.
inline const QMap<int, QString> EVENT_CODE_COLS = {
    {1, QStringLiteral("#4af")}, {2, QStringLiteral("#ff0")}, {3, QStringLiteral("#f80")},
    {4, QStringLiteral("#f00")}, {5, QStringLiteral("#f0f")},
};

class EventLogWidget : public QListWidget {
    Q_OBJECT

public:
    // What an entry holds besides its text: the event's time (seconds since the epoch), code and
    // message.
    enum EntryRole { EventTimeRole = Qt::UserRole, EventCodeRole, EventMessageRole };

    // The newest entry shown: its event time (seconds since the epoch) and message; no time
    // before the first entry.
    using LastEntry = EventBacklog::Seen;

    // With an interval the widget polls the device on its own timer, starting at once.
    explicit EventLogWidget(QWidget* parent = nullptr, std::shared_ptr<JUVDevice> dev = nullptr,
                            std::optional<int> interval_ms = std::nullopt);
    ~EventLogWidget() override;

    std::shared_ptr<JUVDevice> dev() const { return dev_; }
    // Replaces the device; the entries and the last entry stay.
    void setDevice(std::shared_ptr<JUVDevice> dev);

    const LastEntry& last_entry() const { return backlog_.last(); }
    QTimer* timer() const { return timer_; }  // null without an interval

    // Current time source (seconds since the epoch); tests replace it to pin the clock.
    using Clock = std::function<double()>;
    void set_clock(Clock clock);

    // Fetches the device's new events and appends them. Nothing without a device; false when
    // nothing was added (link failure, error reply, empty reply, no new record); true when
    // entries were added. A malformed reply adds nothing and throws ValueError.
    std::optional<bool> query();
    // query() in two halves, for owners that make the exchange on another thread: the backlog
    // command for the time `now`, and the handling of its text reply (false when nothing new
    // was added; a malformed reply adds nothing and throws ValueError).
    QString backlog_command(double now) const;
    bool apply_backlog(const QString& reply, double now);
    double now() const { return clock_(); }
    // Empties the view and forgets the last entry, then shows the device's whole log again.
    std::optional<bool> resetBacklog();

    // Puts the current entry's text on the clipboard (nothing without a current entry).
    void copyEntry();
    // Writes all entries, top to bottom, to a text file the operator chooses (nothing when the
    // view is empty or the operator cancels), each with its date, time and event code:
    // "2026-12-16 08:23:19    3    Lock lost". Throws when the file cannot be written.
    void exportLog();

    // The right-button menu: "Clear &log", "&Copy entry", "&Export log".
    QMenu* createContextMenu(QWidget* parent);

Q_SIGNALS:
    void gotEvent(const QString& text);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The timer's caller: a malformed reply is logged and the next tick tries again.
    void poll();

    std::shared_ptr<JUVDevice> dev_;
    EventBacklog backlog_;  // the entries seen and the next query
    QTimer* timer_ = nullptr;
    Clock clock_;
};
