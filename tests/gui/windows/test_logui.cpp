// EventLogWidget against a scripted peer (exact reply texts) and the simulated driver.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_testing.h"
#include "gui/windows/logui.h"
#include "scripted_peer.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

using juvui::testing::FileDialogScript;
using juvui::testing::MsgboxKind;
using juvui::testing::MsgboxRecorder;

namespace {

// A fixed zone two hours east of UTC, so expected wall-clock texts are literal.
const bool zone_set = [] {
    setenv("TZ", "EET-2", 1);
    tzset();
    return true;
}();

// 2023-11-14 22:13:20 UTC, 00:13:20 in the test's zone.
constexpr double NOW = 1700000000.0;

QStringList texts(const EventLogWidget& w) {
    QStringList out;
    for (int i = 0; i < w.count(); ++i) out << w.item(i)->text();
    return out;
}

QString background(const EventLogWidget& w, int row) {
    const QBrush brush = w.item(row)->background();
    return brush.style() == Qt::NoBrush ? QStringLiteral("none") : brush.color().name();
}

// The widget on a peer whose backlog reply the test sets; the clock is pinned to `now`.
struct PeerFixture : ::testing::Test {
    PeerFixture()
        : peer(ScriptedPeer::Kind::Tcp, [this](const std::string& line) -> ScriptedPeer::Answer {
              if (line == "info") return {"KPX KPXD-ILD-R3 1.4.3 Peer KPX7\r\n"};
              if (line.rfind("LOG,BACKLOG,", 0) == 0) return {reply + "\r\n"};
              return {"ERR: Unknown command\r\n"};
          }) {
        dev = std::make_shared<JUVDevice>(QString::fromStdString(peer.address()));
        widget.setDevice(dev);
        widget.set_clock([this] { return now; });
    }
    std::vector<std::string> backlog_queries() const {
        std::vector<std::string> out;
        for (const auto& l : peer.lines())
            if (l.rfind("LOG,BACKLOG,", 0) == 0) out.push_back(l);
        return out;
    }

    std::string reply;  // read by the peer thread only while the widget waits for it
    double now = NOW;
    ScriptedPeer peer;
    std::shared_ptr<JUVDevice> dev;
    EventLogWidget widget;
};

TEST_F(PeerFixture, ParsesRecordsOldestAtTop) {
    struct Case {
        const char* name;
        std::string reply;
        QStringList entries;  // top to bottom
    };
    const Case cases[] = {
        {"single", "0:00:05 1 Locked", {"00:13:15    Locked"}},
        {"newest first, CR",
         "0:00:05 1 Locked\r0:01:00 0 TEC on\r1:02:03 1 Power up",
         {"23:11:17    Power up", "00:12:20    TEC on", "00:13:15    Locked"}},
        {"CR LF between records",
         "0:00:00 3 Lock lost, starting relock\r\n0:00:10 1 Lock started",
         {"00:13:10    Lock started", "00:13:20    Lock lost, starting relock"}},
        {"blanks around numbers", "0:\t00:05 2 \tNotice  two", {"00:13:15    \tNotice  two"}},
        {"empty message", "0:00:05 4 \r0:00:07 1 X", {"00:13:13    X", "00:13:15    "}},
        {"unpadded, hours beyond a day", "25:0:0 5 Old", {"23:13:20    Old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        const auto before = backlog_queries().size();
        QSignalSpy spy(&widget, &EventLogWidget::gotEvent);
        widget.resetBacklog();  // empties the view and asks for the whole log
        EXPECT_EQ(texts(widget), c.entries);
        ASSERT_EQ(spy.count(), c.entries.size());
        for (int i = 0; i < spy.count(); ++i) EXPECT_EQ(spy[i][0].toString(), c.entries[i]);
        ASSERT_EQ(backlog_queries().size(), before + 1);
        EXPECT_EQ(backlog_queries().back(), "LOG,BACKLOG,0");
        EXPECT_EQ(widget.currentRow(), widget.count() - 1);
    }
}

TEST_F(PeerFixture, BadRecordAddsNothingAndIsReported) {
    reply = "0:00:30 1 Power up";
    ASSERT_EQ(widget.query(), std::optional<bool>(true));
    const auto last = widget.last_entry();

    const std::string bad[] = {
        "garbage",
        "0:00:05 1",                     // two fields
        "0:05 1 Msg",                    // age with two parts
        "0:00:x5 1 Msg",                 // age not a number
        "0:00:-5 1 Msg",                 // signed age
        "0:00:05 one Msg",               // code not a number
        "0:00:05  1 Msg",                // two blanks: empty code
        "0:00:05 1 A\r\r0:00:06 1 B",    // an empty record in between
        "0:00:05 1 New\r0:00:06 x Bad",  // a good record before a bad one
        "999999999:00:00 1 Msg",         // an age reaching back before 1970
    };
    now += 1;
    for (const auto& r : bad) {
        SCOPED_TRACE(r);
        reply = r;
        QSignalSpy spy(&widget, &EventLogWidget::gotEvent);
        EXPECT_THROW(widget.query(), ValueError);
        EXPECT_EQ(widget.count(), 1);
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(widget.last_entry().time, last.time);
        EXPECT_EQ(widget.last_entry().message, last.message);
    }
    // A flood without a line end: the error names its start and length only.
    reply = std::string(100000, 'x');
    try {
        widget.query();
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        const QString text = error_text(e);
        EXPECT_LT(text.size(), 200) << text.left(300).toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("(100000 characters)"))) << text.toStdString();
    }
    reply = "0:00:01 2 Recovered\r0:00:31 1 Power up";
    EXPECT_EQ(widget.query(), std::optional<bool>(true));
    EXPECT_EQ(texts(widget), (QStringList{"00:12:50    Power up", "00:13:20    Recovered"}));
}

TEST_F(PeerFixture, WindowCoversTheNewestEntryAndItIsNotAddedAgain) {
    reply = "";  // no events yet
    EXPECT_EQ(widget.query(), std::optional<bool>(false));
    EXPECT_FALSE(widget.last_entry().time.has_value());

    reply = "0:00:00 1 Locked";
    EXPECT_EQ(widget.query(), std::optional<bool>(true));
    ASSERT_TRUE(widget.last_entry().time.has_value());
    EXPECT_DOUBLE_EQ(*widget.last_entry().time, NOW);

    // 1.6 s later: the window is 2 s, and a reply holding only that entry adds nothing.
    now = NOW + 1.6;
    reply = "0:00:01 1 Locked";
    EXPECT_EQ(widget.query(), std::optional<bool>(false));
    EXPECT_EQ(backlog_queries().back(), "LOG,BACKLOG,2");
    EXPECT_EQ(widget.count(), 1);

    // Two new records on top of the shown one: appended oldest first, announced in order.
    now = NOW + 10.2;
    reply = "0:00:01 0 Unlocked\r0:00:04 3 Lock lost\r0:00:10 1 Locked";
    QSignalSpy spy(&widget, &EventLogWidget::gotEvent);
    EXPECT_EQ(widget.query(), std::optional<bool>(true));
    EXPECT_EQ(backlog_queries().back(), "LOG,BACKLOG,11");
    EXPECT_EQ(texts(widget),
              (QStringList{"00:13:20    Locked", "00:13:26    Lock lost", "00:13:29    Unlocked"}));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toString(), "00:13:26    Lock lost");
    EXPECT_EQ(spy[1][0].toString(), "00:13:29    Unlocked");
    EXPECT_EQ(widget.currentRow(), 2);

    // The same message again within 2 s of the newest entry counts as that entry.
    now = NOW + 11;
    reply = "0:00:00 0 Unlocked";
    EXPECT_EQ(widget.query(), std::optional<bool>(false));
    EXPECT_EQ(widget.count(), 3);

    // With an older row selected, new entries are appended and the selection stays.
    widget.setCurrentRow(0);
    now = NOW + 20;
    reply = "0:00:00 1 Lock started\r0:00:09 0 Unlocked";
    EXPECT_EQ(widget.query(), std::optional<bool>(true));
    EXPECT_EQ(widget.count(), 4);
    EXPECT_EQ(widget.currentRow(), 0);
}

// Once a reply held a record equal to the newest entry shown near its newest end, reading
// stopped there and every older new record in it was lost for good.
TEST_F(PeerFixture, NewRecordsAreFoundFromTheOldestEndOfTheWindow) {
    struct Case {
        const char* name;
        std::string first;  // shows the entry the next window starts with
        double later;
        std::string reply;
        QStringList added;
    };
    const Case cases[] = {
        {"a repeat of the newest message hides nothing older",
         "0:00:00 0 TEC on", 1.2, "0:00:00 0 TEC on\r0:00:01 4 Temperature alarm\r0:00:01 0 TEC on",
         {"00:13:20    Temperature alarm", "00:13:21    TEC on"}},
        {"a relock soon after a lock is shown",
         "0:00:00 1 Lock started", 1.4,
         "0:00:00 1 Lock started\r0:00:01 3 Lock lost, starting relock\r0:00:01 1 Lock started",
         {"00:13:20    Lock lost, starting relock", "00:13:21    Lock started"}},
        {"only the shown entry: nothing new", "0:00:00 0 TEC on", 1.5, "0:00:01 0 TEC on", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        widget.clear();
        now = NOW;
        reply = c.first;
        ASSERT_TRUE(widget.resetBacklog().value_or(false));
        now = NOW + c.later;
        reply = c.reply;
        QSignalSpy spy(&widget, &EventLogWidget::gotEvent);
        EXPECT_EQ(widget.query(), std::optional<bool>(!c.added.isEmpty()));
        QStringList announced;
        for (const auto& args : spy) announced << args[0].toString();
        EXPECT_EQ(announced, c.added);
        EXPECT_EQ(widget.count(), 1 + c.added.size());
    }
}

TEST_F(PeerFixture, ClockSetBackStillAsksForAShortWindow) {
    reply = "0:00:00 1 Locked";
    ASSERT_EQ(widget.query(), std::optional<bool>(true));
    now = NOW - 30;
    reply = "";
    EXPECT_EQ(widget.query(), std::optional<bool>(false));
    EXPECT_EQ(backlog_queries().back(), "LOG,BACKLOG,1");
}

// ---- against the simulated driver ----

struct SimFixture : ::testing::Test {
    SimFixture() : driver(std::make_shared<sim::SimDriver>()), server(driver, "127.0.0.1", 0) {
        driver->set_time_scale(0);
        server.start();
        dev = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    }
    // Moves the driver's clock and the widget's together.
    void advance(double s) {
        driver->advance_time(s);
        now += s;
    }
    std::unique_ptr<EventLogWidget> make_widget() {
        auto w = std::make_unique<EventLogWidget>(nullptr, dev);
        w->set_clock([this] { return now; });
        return w;
    }

    double now = NOW;
    std::shared_ptr<sim::SimDriver> driver;
    sim::SimServer server;
    std::shared_ptr<JUVDevice> dev;
};

TEST_F(SimFixture, RepeatedPollsAddOnlyNewEventsWithTheirColours) {
    auto w = make_widget();
    EXPECT_EQ(w->minimumWidth(), 260);
    advance(10);
    driver->push_event(2, "Notice A");
    advance(5);
    driver->push_event(3, "Warning B");
    advance(3.5);  // half seconds keep the driver's whole-second ages unambiguous

    QSignalSpy spy(w.get(), &EventLogWidget::gotEvent);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->query(), std::optional<bool>(true));
    EXPECT_TRUE(w->isVisible());  // new entries show a hidden view
    EXPECT_EQ(texts(*w), (QStringList{"00:13:20    Power up", "00:13:30    Notice A",
                                      "00:13:35    Warning B"}));
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(background(*w, 0), "#44aaff");
    EXPECT_EQ(background(*w, 1), "#ffff00");
    EXPECT_EQ(background(*w, 2), "#ff8800");

    for (int i = 0; i < 3; ++i) {  // nothing new: nothing added, nothing announced
        advance(1);
        EXPECT_EQ(w->query(), std::optional<bool>(false));
    }
    EXPECT_EQ(w->count(), 3);
    EXPECT_EQ(spy.count(), 3);

    advance(0.5);
    driver->push_event(0, "TEC on");
    advance(1);
    driver->push_event(9, "Odd code");
    advance(1);
    driver->push_event(5, "Fault");
    advance(0.5);
    EXPECT_EQ(w->query(), std::optional<bool>(true));
    EXPECT_EQ(w->count(), 6);
    EXPECT_EQ(spy.count(), 6);
    EXPECT_EQ(spy[3][0].toString(), "00:13:42    TEC on");
    EXPECT_EQ(background(*w, 3), "none");
    EXPECT_EQ(background(*w, 4), "none");
    EXPECT_EQ(background(*w, 5), "#ff00ff");
    EXPECT_EQ(w->currentRow(), 5);

    // The driver's own lock and relock sequence arrives as new lines, each once.
    dev->cmd(QStringLiteral("CURRENT,ON"));
    dev->cmd(QStringLiteral("SLAVE,LOCK"));
    advance(1);
    driver->drop_lock(true);
    advance(1);
    EXPECT_EQ(w->query(), std::optional<bool>(true));
    EXPECT_EQ(w->query(), std::optional<bool>(false));
    QStringList messages;
    for (int i = 6; i < spy.count(); ++i) messages << spy[i][0].toString().mid(12);
    EXPECT_EQ(messages, (QStringList{"Current on", "Lock started", "Locked",
                                     "Lock lost, starting relock", "Locked"}));
    EXPECT_EQ(w->count(), static_cast<int>(driver->events().size()));
}

TEST_F(SimFixture, ClearedViewFetchesOnlyNewerRecordsAndResetShowsAll) {
    auto w = make_widget();
    advance(5);
    driver->push_event(1, "First");
    advance(5);
    ASSERT_EQ(w->query(), std::optional<bool>(true));
    ASSERT_EQ(w->count(), 2);

    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // A real right-button release opens the menu; pick "Clear &log" from it.
    QStringList captions;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions()) captions << a->text();
        menu->actions().at(0)->trigger();
        menu->close();
    });
    QTest::mouseRelease(w->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(captions, (QStringList{"Clear &log", "&Copy entry", "&Export log"}));
    EXPECT_EQ(w->count(), 0);

    advance(1);
    EXPECT_EQ(w->query(), std::optional<bool>(false));  // the cleared records stay away
    driver->push_event(2, "Second");
    advance(1.5);
    EXPECT_EQ(w->query(), std::optional<bool>(true));
    EXPECT_EQ(texts(*w), (QStringList{"00:13:31    Second"}));

    EXPECT_EQ(w->resetBacklog(), std::optional<bool>(true));
    EXPECT_EQ(w->count(), 3);
}

TEST_F(SimFixture, FailingDeviceAddsNothingAndTheWidgetRecovers) {
    auto w = make_widget();
    ASSERT_EQ(w->query(), std::optional<bool>(true));
    ASSERT_EQ(w->count(), 1);
    driver->push_event(2, "Pending");
    advance(1);

    // Link-level failures: false, no box, nothing added.
    MsgboxRecorder boxes;
    driver->set_fault_for("LOG,BACKLOG", sim::Fault::ErrorReply);
    EXPECT_EQ(w->query(), std::optional<bool>(false));
    // Replies that are no event records: reported to the caller.
    driver->set_fault_for("LOG,BACKLOG", sim::Fault::Garbage);
    EXPECT_THROW(w->query(), ValueError);
    driver->set_fault_for("LOG,BACKLOG", sim::Fault::InvalidUtf8);
    EXPECT_THROW(w->query(), ValueError);
    EXPECT_EQ(w->count(), 1);

    driver->clear_faults();
    EXPECT_EQ(w->query(), std::optional<bool>(true));
    EXPECT_EQ(w->count(), 2);

    server.drop_clients();  // lost connection
    driver->push_event(2, "Unseen");
    EXPECT_EQ(w->query(), std::optional<bool>(false));
    dev->close();
    EXPECT_EQ(w->query(), std::optional<bool>(false));
    EXPECT_EQ(w->count(), 2);
    EXPECT_TRUE(boxes.records.isEmpty());

    w->setDevice(nullptr);
    EXPECT_EQ(w->query(), std::nullopt);
}

TEST(EventLogTimer, PollsOnItsOwnAndSurvivesGarbage) {
    auto driver = std::make_shared<sim::SimDriver>();  // real-time clock
    sim::SimServer server(driver, "127.0.0.1", 0);
    server.start();
    auto dev = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()));

    EventLogWidget w(nullptr, dev, 50);
    ASSERT_NE(w.timer(), nullptr);
    EXPECT_TRUE(w.timer()->isActive());
    EXPECT_EQ(w.count(), 1);  // the first query ran during construction
    QSignalSpy spy(&w, &EventLogWidget::gotEvent);

    driver->set_fault_for("LOG,BACKLOG", sim::Fault::Garbage);
    driver->push_event(1, "During garbage");
    QTest::qWait(200);  // several ticks meet the bad reply; none may escape the slot
    EXPECT_EQ(spy.count(), 0);

    driver->clear_faults();
    QTRY_COMPARE(spy.count(), 1);
    EXPECT_TRUE(spy[0][0].toString().endsWith("    During garbage"));
    driver->push_event(1, "After");
    QTRY_COMPARE(spy.count(), 2);
    QTest::qWait(150);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(w.count(), 3);
}

// ---- clipboard and export ----

struct EntriesFixture : ::testing::Test {
    EntriesFixture() {
        widget.set_clock([] { return NOW; });
    }
    void fill(const std::string& reply) {
        peer = std::make_unique<ScriptedPeer>(
            ScriptedPeer::Kind::Tcp, [reply](const std::string& line) -> ScriptedPeer::Answer {
                if (line == "info") return {"KPX KPXD-ILD-R3 1.4.3 Peer KPX7\r\n"};
                return {reply + "\r\n"};
            });
        widget.setDevice(std::make_shared<JUVDevice>(QString::fromStdString(peer->address())));
        ASSERT_EQ(widget.query(), std::optional<bool>(true));
    }
    SettingsSandbox settings;
    std::unique_ptr<ScriptedPeer> peer;
    EventLogWidget widget;
};

TEST_F(EntriesFixture, CopyEntryPutsTheCurrentTextOnTheClipboard) {
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    widget.copyEntry();  // empty view
    EXPECT_EQ(QApplication::clipboard()->text(), "untouched");

    fill("0:00:01 1 B\r0:00:02 1 A");
    widget.setCurrentRow(0);
    widget.copyEntry();
    EXPECT_EQ(QApplication::clipboard()->text(), "00:13:18    A");
}

TEST_F(EntriesFixture, ExportWritesAllEntriesWithoutATrailingBreak) {
    {
        FileDialogScript dialog(settings.path("never.txt"));
        widget.exportLog();  // empty view: no dialog
        EXPECT_TRUE(dialog.records.isEmpty());
    }
    fill("0:00:01 0 Third entry\r0:00:02 3 Second\r0:00:03 1 First");

    const QString path = settings.path("events.txt");
    {
        FileDialogScript dialog(path);
        widget.exportLog();
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_FALSE(dialog.records[0].open);
        EXPECT_EQ(dialog.records[0].caption, "Save log entries");
        EXPECT_EQ(dialog.records[0].filter, "Text files (*.txt)");
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("2023-11-15 00:13:17    1    First\n"
                                         "2023-11-15 00:13:18    3    Second\n"
                                         "2023-11-15 00:13:19    0    Third entry"));
    file.close();

    {  // cancelled: nothing written
        FileDialogScript dialog{QString()};
        widget.exportLog();
        EXPECT_FALSE(QFile::exists(settings.path("cancelled.txt")));
    }

    // A file that cannot be written: thrown to a direct caller, an error box from the menu.
    const QString bad = settings.path("missing-dir/events.txt");
    FileDialogScript dialog(bad);
    EXPECT_THROW(widget.exportLog(), std::runtime_error);
    MsgboxRecorder boxes;
    std::unique_ptr<QMenu> menu(widget.createContextMenu(&widget));
    menu->actions().at(2)->trigger();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
    EXPECT_TRUE(boxes.records[0].text.contains("missing-dir"))
        << boxes.records[0].text.toStdString();
    EXPECT_EQ(widget.count(), 3);
}

// The same event was shown a second early in some sessions: its time was counted from the moment
// the query was asked for, though the query may wait behind a poll cycle before the driver
// counts the ages. Counted from the exchange itself, every session shows the same second.
TEST(EventTimes, SameSecondInEverySession) {
    // The driver counts whole seconds of the host's clock; the event happened at 00:11:40.
    const double event = NOW - 100;
    const struct {
        const char* session;
        double sent, received;  // the exchange, seconds after NOW (asked for up to 2 s before)
    } cases[] = {
        {"quick exchange", 0.10, 0.15},
        {"waited 0.45 s behind a poll", 1.40, 1.45},
        {"waited 1.9 s behind a poll", 2.60, 2.70},
        {"exchange across a second boundary", 0.98, 1.06},
        {"slow link", 5.20, 5.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        const double sent = NOW + c.sent;
        const double received = NOW + c.received;
        const double counted = (sent + received) / 2;  // when the driver counts the ages
        const auto age = static_cast<int>(std::floor(counted) - event);
        EventBacklog backlog;
        const auto entries =
            backlog.apply(QStringLiteral("0:01:%1 1 Locked").arg(age - 60, 2, 10, QLatin1Char('0')),
                          exchange_midpoint(sent, received));
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].text, QStringLiteral("00:11:40    Locked"));
        EXPECT_EQ(entries[0].time, event);
        EXPECT_EQ(entries[0].code, 1);
        EXPECT_EQ(entries[0].message, QStringLiteral("Locked"));
    }
}

}  // namespace
