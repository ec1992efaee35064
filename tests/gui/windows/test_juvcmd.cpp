// The commander window on real widgets against the simulated driver (or a scripted peer for
// reply forms the simulator does not produce).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_testing.h"
#include "gui/windows/juvcmd.h"
#include "gui/windows/juvcmd_command_box.h"
#include "gui/windows/juvcmd_reply_box.h"
#include "scripted_peer.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

using juvui::testing::FileDialogScript;
using juvui::testing::MsgboxKind;
using juvui::testing::MsgboxRecord;
using juvui::testing::MsgboxRecorder;

namespace {

// Drives the commander window with key events, button clicks and direct calls, and checks the
// coloured entries in its exchange view, the lines that reached the other end and the command
// history. entries() turns the view's text blocks into pairs of text and colour name,
// last_exchange() cuts out the latest group, and the colour helpers build the expected pairs. One
// group of tests talks to the simulated driver over loopback TCP, one to a scripted peer, and the
// rest run without a device. The far end must be up before the device is made, and the device
// before the window. Boxes and file dialogs are answered by objects created before the action.
struct Entry {
    QString text;
    QString colour;
    // Also used by std::find to locate separators, which are entries with both strings empty.
    bool operator==(const Entry& o) const { return text == o.text && colour == o.colour; }
};
// GoogleTest prints entries through this when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << '[' << e.colour.toStdString() << "] " << e.text.toStdString();
}

// The exchange view's entries without their time stamps; "" stands for a separating block.
std::vector<Entry> entries(const ReplyBox& view) {
    // Anchored at the start, so a stamp-like text inside a command or reply stays. The stamp is
    // cut off because it changes from run to run.
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} : "));
    std::vector<Entry> out;
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty()) {
            // An empty last block is the end of the document and separates nothing; an empty view
            // thus gives an empty list.
            if (b.next().isValid()) out.push_back({QString(), QString()});
            continue;
        }
        const QRegularExpressionMatch m = stamp.match(b.text());
        // EXPECT, because ASSERT cannot be used in a function that returns a value. Without a
        // match the captured length is 0 and the whole text is kept.
        EXPECT_TRUE(m.hasMatch()) << b.text().toStdString();
        // The first fragment stands for the whole block, so an entry in several colours is judged
        // by its beginning.
        const QColor colour = b.begin().fragment().charFormat().foreground().color();
        QString name;
        // A colour outside this list leaves the name empty, which matches none of the helpers
        // below and shows up as a difference.
        for (const char* n : {"blue", "black", "purple", "red", "orange", "green"})
            if (QColor(QLatin1String(n)) == colour) name = QLatin1String(n);
        out.push_back({b.text().mid(m.capturedLength()), name});
    }
    return out;
}

// The entries after the last separating block (the last exchange).
std::vector<Entry> last_exchange(const ReplyBox& view) {
    const std::vector<Entry> all = entries(view);
    // Searches backwards. In [a, separator, b, c] the hit is the separator and base() points just
    // past it, giving [b, c]. With no separator base() is the beginning, and the whole list is
    // returned.
    auto it = std::find(all.rbegin(), all.rend(), Entry{});
    return std::vector<Entry>(it.base(), all.end());
}

// Blue marks the command as typed. In the tests below black is a text reply, purple a reply shown
// in hexadecimal, red an error, orange a notice and green a success.
Entry blue(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("blue")};
}
Entry black(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("black")};
}
Entry red(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("red")};
}
Entry orange(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("orange")};
}
Entry green(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("green")};
}
Entry purple(const char* t) {
    return {QString::fromUtf8(t), QStringLiteral("purple")};
}

// Searches nested children too and compares the whole caption, so the text must match exactly.
QPushButton* button(QWidget& window, const QString& text) {
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Types the command into the command box with real key events and presses Return.
void type_command(CommandBox* box, const QString& command) {
    QTest::keyClicks(box, command);
    QTest::keyClick(box, Qt::Key_Return);
}

std::vector<std::string> received(const sim::SimDriver& driver) {
    return driver.received();
}

// A commander on the simulated driver over loopback TCP.
class SimCommander : public ::testing::Test {
protected:
    void SetUp() override {
        driver->set_time_scale(0);
        // Started before the address is built, because port 0 means that the system chooses the
        // port.
        server.start();
        device = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()));
        window = std::make_unique<CommandWindow>(device);
        window->show();
        // Connecting sends a query of its own, so the log is cleared to let tests compare the
        // complete list of received commands.
        driver->clear_received();
    }
    ReplyBox& view() { return *window->reply_box(); }

    SettingsSandbox sandbox;
    // The driver is declared ahead of the server built with it. Destruction runs backwards, so the
    // window goes before its device and the device before the server.
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>();
    sim::SimServer server{driver, "127.0.0.1", 0};
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<CommandWindow> window;
};

TEST_F(SimCommander, BuiltOnTheLinkWithItsIdentityAndFiveSecondTimeout) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Juvitek commander - KPX Sim Driver KPX00042"));
    EXPECT_EQ(window->connection_label()->text(),
              QStringLiteral("<font color=grey>127.0.0.1:%1").arg(server.port()));
    // The device was made without a time-out argument, so this is the state after the window has
    // taken over the link.
    EXPECT_DOUBLE_EQ(device->get_timeout(), 5.0);
    EXPECT_EQ(window->size(), QSize(700, 500));
    EXPECT_FALSE(window->isModal());

    // The blanks around the command are trimmed before it is echoed, sent and put into the
    // history.
    type_command(window->command_box(), QStringLiteral("  TSET "));
    EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue("TSET"), black("25.000 C")}));
    EXPECT_EQ(window->command_box()->history(), QStringList{QStringLiteral("TSET")});
    EXPECT_TRUE(window->command_box()->currentText().isEmpty());
}

TEST_F(SimCommander, RefusedNamesAreNeitherSentNorKept) {
    // Covers lower case with parameters and the short form: the check ignores case and looks at
    // the name in front of the comma.
    for (const char* typed : {"flash,0,1024", "FL"}) {
        type_command(window->command_box(), QString::fromUtf8(typed));
        const auto all = entries(view());
        ASSERT_GE(all.size(), 2u);
        // A refused command is still echoed, followed by the error, so the pair forms the last two
        // entries.
        EXPECT_EQ(all[all.size() - 2], blue(typed));
        EXPECT_EQ(all.back(), red("ERR: Command not available from terminal"));
        EXPECT_TRUE(window->command_box()->currentText().isEmpty());
    }
    // FLASHX is another name, so it goes to the device (which does not know it).
    type_command(window->command_box(), QStringLiteral("FLASHX"));
    EXPECT_EQ(last_exchange(view()),
              (std::vector<Entry>{blue("FLASHX"), red("ERR: Unknown command")}));
    // The complete log is compared, so this also proves that neither refused name reached the
    // driver.
    EXPECT_EQ(received(*driver), std::vector<std::string>{"FLASHX"});
    // FLASHX is kept although the device rejected it; a command stays out of the history when the
    // window itself refuses it.
    EXPECT_EQ(window->command_box()->history(), QStringList{QStringLiteral("FLASHX")});
}

TEST_F(SimCommander, ReplyThatIsNotUtf8ShowsInHexadecimal) {
    driver->set_fault_for("TEC,TEMP", sim::Fault::InvalidUtf8);
    // Bytes that are not valid text still count as an answer, so the result is true. The three
    // bytes ff, fe and 80 appear as "fffe80".
    EXPECT_TRUE(window->cmd(QStringLiteral("TEC,TEMP")));
    EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue("TEC,TEMP"), purple("fffe80")}));
    // A device error reply is an error entry, and the command's result is false.
    driver->set_fault_for("TSET", sim::Fault::ErrorReply);
    EXPECT_FALSE(window->cmd(QStringLiteral("TSET")));
    EXPECT_EQ(last_exchange(view()),
              (std::vector<Entry>{blue("TSET"), red("ERR: Simulated failure")}));
}

// Link failures: a declined reconnect ends the command; an accepted one retries it.
TEST_F(SimCommander, ConnectionLostOffersToReconnect) {
    // Accepted: the link comes back and the same command goes again, in the same exchange.
    driver->set_fault_for("ISET", sim::Fault::Drop);
    int questions = 0;
    // A responder is used instead of a recorder because something has to happen at the moment of
    // the question.
    auto previous = juvui::testing::set_msgbox_responder([&](const MsgboxRecord& r) {
        EXPECT_EQ(r.kind, MsgboxKind::Question);
        EXPECT_EQ(r.title, QStringLiteral("Connection lost"));
        EXPECT_EQ(r.text, QStringLiteral("Connection to unit lost, reconnect?"));
        ++questions;
        // The fault must go before Yes is returned; otherwise the retried ISET would drop the link
        // again.
        driver->clear_faults();
        return QMessageBox::Yes;
    });
    EXPECT_TRUE(window->cmd(QStringLiteral("ISET")));
    // The responder is global and refers to the local counter, so the former one is put back
    // before that counter goes out of scope.
    juvui::testing::set_msgbox_responder(previous);
    EXPECT_EQ(questions, 1);
    // The retry adds no second blue ISET: drop, reconnect and answer belong to the one exchange.
    EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue("ISET"), orange("Reconnecting..."),
                                                         green("Done"), black("120.000 mA")}));
    // The first ISET reached the driver before the drop, "info" belongs to the reconnect, and the
    // second ISET is the retry.
    EXPECT_EQ(received(*driver), (std::vector<std::string>{"ISET", "info", "ISET"}));
    // The reconnect keeps the time-out the link had (the commander's 5 s).
    EXPECT_DOUBLE_EQ(device->get_timeout(), 5.0);

    // Declined: the result is false and nothing more is added.
    {
        MsgboxRecorder boxes(QMessageBox::No);
        // Cuts the connection while the link is idle, so the loss is noticed by the next command.
        server.drop_clients();
        EXPECT_FALSE(window->cmd(QStringLiteral("TSET")));
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_EQ(boxes.records[0].title, QStringLiteral("Connection lost"));
        EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue("TSET")}));
    }

    // The Reconnect button starts an exchange of its own and brings the link back.
    button(*window, QStringLiteral("Reconnect"))->click();
    EXPECT_EQ(last_exchange(view()),
              (std::vector<Entry>{orange("Reconnecting..."), green("Done")}));
    EXPECT_TRUE(window->cmd(QStringLiteral("TSET")));
}

class ScriptRun : public SimCommander {
protected:
    // The name is the same for each script because the error box quotes it. A later script in the
    // same test replaces the earlier one.
    QString write_script(const QByteArray& text) {
        const QString path = dir.filePath(QStringLiteral("setup.txt"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(ScriptRun, FailureOnFifthLineAsksWithTheFilesLineNumber) {
    const QString path = write_script(
        "# warm-up script\n"
        "TSET,26\n"
        "\n"
        "   # the current next\n"
        "ISET,999 mA   # out of range\n"
        "TSET,27\n");
    for (const bool go_on : {false, true}) {
        SCOPED_TRACE(go_on ? "continue" : "abort");
        // The window and its device serve both rounds, so the commands of the first would
        // otherwise be counted in the second.
        driver->clear_received();
        FileDialogScript dialog(path);
        MsgboxRecorder boxes(go_on ? QMessageBox::Yes : QMessageBox::No);
        button(*window, QStringLiteral("Run script"))->click();

        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_TRUE(dialog.records[0].open);
        EXPECT_EQ(dialog.records[0].caption, QStringLiteral("Open text file"));
        EXPECT_EQ(dialog.records[0].filter, QStringLiteral("Text files (*.txt)"));
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_EQ(boxes.records[0].title, QStringLiteral("Execution error"));
        // Comment and blank lines are not sent but do count: comment 1, TSET 2, blank 3, comment
        // 4, ISET 5. The number is thus the one an editor shows.
        EXPECT_EQ(boxes.records[0].text,
                  QStringLiteral("Error at during script \"setup.txt\" at line 5; continue?"));

        // The trailing comment and the blanks before it are stripped, so the driver receives just
        // "ISET,999 mA".
        std::vector<std::string> expected_sent{"TSET,26", "ISET,999 mA"};
        if (go_on) expected_sent.push_back("TSET,27");
        EXPECT_EQ(received(*driver), expected_sent);

        const auto all = entries(view());
        const Entry executing{QStringLiteral("Executing ") + path, QStringLiteral("green")};
        // The view still holds the first round, so the search runs from the back to the latest
        // "Executing" entry.
        const auto last_run = std::find(all.rbegin(), all.rend(), executing);
        ASSERT_NE(last_run, all.rend());
        // base() points one past the entry found, and std::prev steps back so that the entry
        // itself is included.
        const std::vector<Entry> run(std::prev(last_run.base()), all.end());
        std::vector<Entry> expected{executing,
                                    {},
                                    blue("TSET,26"),
                                    black("OK"),
                                    {},
                                    blue("ISET,999 mA"),
                                    red("ERR: Value out of range")};
        // Seven entries are common to both answers. Going on adds a separator, the command and its
        // reply, ten in all; stopping adds the abort notice, eight in all.
        if (go_on)
            expected.insert(expected.end(), {{}, blue("TSET,27"), black("OK")});
        else
            expected.push_back(orange("Script execution aborted"));
        EXPECT_EQ(run, expected);
        EXPECT_EQ(window->command_box()->history(), QStringList());  // scripts skip the history
    }
}

TEST_F(ScriptRun, AbortButtonStopsAfterTheCurrentCommandAndRefusedLinesFail) {
    const QString path = write_script("TSET,26\nTSET,27\nTSET,28\n");
    FileDialogScript dialog(path);
    MsgboxRecorder boxes(QMessageBox::No);
    // The operator presses "Abort" while the first command is on its way.
    QTimer::singleShot(0, [] {
        // The timer was set before from_file() and fires once its event loop runs, when the
        // progress window is already up.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                EXPECT_EQ(p->labelText(), QStringLiteral("Running script..."));
                EXPECT_EQ(p->maximum(), 3);
                // The command under way is completed and the next one is not sent, so the driver
                // sees TSET,26 alone.
                p->cancel();
            }
    });
    window->from_file();
    EXPECT_EQ(received(*driver), std::vector<std::string>{"TSET,26"});
    EXPECT_EQ(entries(view()).back(), orange("Script execution aborted"));
    // The operator has already decided by pressing the button, so no question about continuing
    // follows.
    EXPECT_TRUE(boxes.records.isEmpty());

    // A script may not send what the keyboard may not.
    driver->clear_received();
    const QString refused = write_script("flash,0\nTSET,29\n");
    dialog.answer.path = refused;
    window->from_file();
    // Empty for two reasons: the first line is refused by the window, and the answer No keeps
    // TSET,29 from being sent.
    EXPECT_TRUE(received(*driver).empty());
    // The recorder also covers the first run, which asked nothing, so 1 is the question of this
    // run alone.
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].text,
              QStringLiteral("Error at during script \"setup.txt\" at line 1; continue?"));
    EXPECT_EQ(last_exchange(view()),
              (std::vector<Entry>{blue("flash,0"), red("ERR: Command not available from terminal"),
                                  orange("Script execution aborted")}));
}

TEST_F(SimCommander, SavesTheExchangeThroughTheFileDialog) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.log"));
    {
        // The block closes the old file before the window writes to the same path.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(10000, 'x'));  // longer than the exchange: must not survive
    }
    window->cmd(QStringLiteral("TSET"));
    // The characters <, > and & would be lost or changed if the text were taken as HTML; the file
    // must contain them as typed.
    window->cmd(QStringLiteral("NOPE<1>&"));
    FileDialogScript dialog(path);
    button(*window, QStringLiteral("Save"))->click();
    ASSERT_EQ(dialog.records.size(), 1);
    EXPECT_FALSE(dialog.records[0].open);
    EXPECT_EQ(dialog.records[0].caption, QStringLiteral("Save to log file"));
    EXPECT_EQ(dialog.records[0].filter, QStringLiteral("Log files (*.log)"));

    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(saved.readAll());
    EXPECT_EQ(text, view().toPlainText());
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QString ts = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} : ");
    // Echo, reply, blank line, echo and error make five lines. The assertion protects the indexed
    // accesses below.
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + ts + QStringLiteral("TSET$"))
                    .match(lines[0])
                    .hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + ts + QStringLiteral("25.000 C$"))
                    .match(lines[1])
                    .hasMatch());
    EXPECT_EQ(lines[2], QString());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + ts + QStringLiteral("NOPE<1>&$"))
                    .match(lines[3])
                    .hasMatch());
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" : ERR: Unknown command")));

    // "Clear" empties the view but keeps the history.
    type_command(window->command_box(), QStringLiteral("TSET"));
    button(*window, QStringLiteral("Clear"))->click();
    EXPECT_TRUE(view().toPlainText().isEmpty());
    EXPECT_EQ(window->command_box()->history(), QStringList{QStringLiteral("TSET")});
}

// Reply forms the simulator lacks: register read-outs, binary blocks, stale input, two lines.
class PeerCommander : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_shared<JUVDevice>(QString::fromStdString(peer.address()));
        window = std::make_unique<CommandWindow>(device);
    }
    // Static, since the peer takes it as a plain function and it needs no fixture state. It gets
    // one line without its ending and returns the bytes to send.
    static ScriptedPeer::Answer respond(const std::string& line) {
        if (line == "info") return {"KPX KPXD-ILD-R3 1.4.3 Peer P1\r\n"};
        if (line == "REG,10") return {"0x0010: 0x3\r\n"};
        if (line == "REG,20") return {"0x0020: 0x12345\r\n"};
        // The length 7 is given because a literal would otherwise stop at the first NUL. The first
        // four bytes hold the payload size 3, low byte first, and the payload 01 ab 00 is what the
        // view shows.
        if (line == "GETBIN") return {std::string("\x03\0\0\0\x01\xab\x00", 7)};
        // Eight bytes: "done", line feed, NUL and the usual CR LF. The explicit length keeps the
        // part behind the NUL.
        if (line == "NULTAIL") return {std::string("done\n\0\r\n", 8)};
        return {"OK " + line + "\r\n"};
    }
    ReplyBox& view() { return *window->reply_box(); }

    ScriptedPeer peer{ScriptedPeer::Kind::Tcp, &PeerCommander::respond};
    std::shared_ptr<JUVDevice> device;
    std::unique_ptr<CommandWindow> window;
};

TEST_F(PeerCommander, ReplyForms) {
    // Register values get their binary form appended. 0x3 is padded to sixteen digits; 0x12345 has
    // seventeen, 1 0010 0011 0100 0101, and the expected text holds the first sixteen, regrouped
    // in fours.
    const struct {
        const char* command;
        Entry shown;
    } cases[] = {
        {"REG,10", black("0x0010: 0x3 --> 0000 0000 0000 0011")},
        {"REG,20", black("0x0020: 0x12345 --> 1001 0001 1010 0010")},
        {"GETBIN", purple("01ab00")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(window->cmd(QString::fromUtf8(c.command)));
        EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue(c.command), c.shown}));
    }
}

// Firmware that ends its text with LF NUL: the NUL goes, the line feed shows as a blank.
TEST_F(PeerCommander, TextEndingInLineFeedAndNul) {
    EXPECT_TRUE(window->cmd(QStringLiteral("NULTAIL")));
    // The trailing blank in "done " is the converted line feed, so the text must not be trimmed
    // here.
    EXPECT_EQ(last_exchange(view()), (std::vector<Entry>{blue("NULTAIL"), black("done ")}));
}

TEST_F(PeerCommander, StaleInputAndTwoLinesInOneEntry) {
    peer.push("late <reply> & more\r\n");
    // Waits until the unasked line has arrived. Sending the command earlier could find nothing to
    // flush, and the line would be taken for the reply.
    ASSERT_TRUE(device->has_data(2.0));
    // The C++ literal holds a backslash and an n, two characters as an operator would type them;
    // the peer must receive two separate lines.
    EXPECT_TRUE(window->cmd(QStringLiteral("A,1\\nB,2")));
    const auto all = entries(view());
    // The last entry is compared with itself, because it may hold one reply or both depending on
    // timing. This fixes the first four entries and the total of five; the text is checked at the
    // end.
    EXPECT_EQ(all, (std::vector<Entry>{orange("*** Flushed data ***"),
                                       orange("late <reply> & more"),
                                       {},
                                       blue("A,1\\nB,2"),
                                       all.back()}));
    // The reply to A,1 can reach the window before the peer has taken in B,2.
    const std::vector<std::string> sent{"info", "A,1", "B,2"};
    EXPECT_TRUE(QTest::qWaitFor([&] { return peer.lines() == sent; }, 2000))
        << testing::PrintToString(peer.lines());
    EXPECT_TRUE(all.back().text.startsWith(QStringLiteral("OK A,1")));
}

TEST(CommanderWithoutDevice, EveryCommandAndReconnectEndsInAnError) {
    CommanderHandle handle;
    CommandWindow* window = handle.open(nullptr);
    // A second open() gives back the existing window, so callers may call it again without making
    // another.
    EXPECT_EQ(handle.open(nullptr), window);  // reused
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Juvitek commander"));
    EXPECT_TRUE(window->connection_label()->text().isEmpty());

    MsgboxRecorder boxes;
    EXPECT_FALSE(window->cmd(QStringLiteral("INFO")));
    EXPECT_EQ(last_exchange(*window->reply_box()),
              (std::vector<Entry>{blue("INFO"), red("ERR: No device")}));
    // Without a device there is no connection to lose, so the result is an error entry and not the
    // reconnect question.
    EXPECT_FALSE(window->reconnect());
    EXPECT_EQ(last_exchange(*window->reply_box()),
              (std::vector<Entry>{orange("Reconnecting..."), red("ERR: No device")}));
    EXPECT_TRUE(boxes.records.isEmpty());

    // A QPointer turns null when its object is deleted, so it shows that close() destroys the
    // window and does not merely hide it. The raw pointer must not be used after that.
    QPointer<CommandWindow> alive(window);
    handle.close();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(handle.window(), nullptr);
}

// History: newest first, distinct, at most 19 kept; Up and Down open it; a highlighted entry
// lands in the edit field, all selected. Real key events throughout.
TEST(CommanderHistory, NavigationWithKeys) {
    CommandWindow window(nullptr);
    window.show();
    // The drop-down and the focus need a window that is really on the screen, so the key events
    // wait for that.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    CommandBox* box = window.command_box();
    QSignalSpy sent(box, &CommandBox::execCmd);
    // Keeps a message box from opening for real, which would block the test.
    MsgboxRecorder boxes;

    for (const char* c : {"TSET", "TEC,TEMP", "TSET"}) type_command(box, QString::fromUtf8(c));
    // The second TSET moves to the front instead of being added again, so three sent commands
    // leave two entries.
    EXPECT_EQ(box->history(), (QStringList{QStringLiteral("TSET"), QStringLiteral("TEC,TEMP")}));
    ASSERT_EQ(sent.size(), 3);

    QTest::keyClick(box, Qt::Key_Up);
    ASSERT_TRUE(box->view()->isVisible());
    // Moves from TSET to the older entry. The edit field follows the highlight, with its text
    // selected so that typing replaces it.
    QTest::keyClick(box->view(), Qt::Key_Down);
    EXPECT_EQ(box->lineEdit()->text(), QStringLiteral("TEC,TEMP"));
    EXPECT_EQ(box->lineEdit()->selectedText(), QStringLiteral("TEC,TEMP"));
    // Return in the drop-down accepts the entry without sending it. Sending takes the second
    // Return below, so the signal count goes from 3 to 4 there.
    QTest::keyClick(box->view(), Qt::Key_Return);
    EXPECT_FALSE(box->view()->isVisible());
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent.back().at(0).toString(), QStringLiteral("TEC,TEMP"));
    EXPECT_EQ(box->history().first(), QStringLiteral("TEC,TEMP"));

    // Typing while another widget has the focus goes into the command box.
    QPushButton* clear = button(window, QStringLiteral("Clear"));
    clear->setFocus();
    QTest::keyClick(clear, Qt::Key_V);
    QWidget* focus = window.focusWidget();
    // The focus may be on the box itself or on the edit field inside it; both accept the keys that
    // follow.
    EXPECT_TRUE(focus == box || box->isAncestorOf(focus));
    QTest::keyClicks(focus, QStringLiteral("er"));
    EXPECT_EQ(box->currentText(), QStringLiteral("ver"));
    // Without this "ver" would stay in front of the first command typed by the loop.
    box->clearEditText();

    // Sends C0 to C24. With 19 kept and C24 the newest, the oldest left is 24 - 18 = 6, so C6.
    for (int i = 0; i < 25; ++i) type_command(box, QStringLiteral("C%1").arg(i));
    EXPECT_EQ(box->count(), 19);
    EXPECT_EQ(box->history().first(), QStringLiteral("C24"));
    EXPECT_EQ(box->history().last(), QStringLiteral("C6"));
}

// Escape closes the commander from wherever the focus is, except while the history drop-down
// is open (Escape then only closes the drop-down); so does the "Close" button.
TEST(CommanderClosing, EscapeAndTheCloseButton) {
    CommanderHandle handle;
    CommandWindow* window = handle.open(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    CommandBox* box = window->command_box();
    MsgboxRecorder boxes;
    // Gives the history an entry, so that Up has something to show in the drop-down.
    type_command(box, QStringLiteral("TSET"));

    box->setFocus();
    QTest::keyClick(box, Qt::Key_Up);
    ASSERT_TRUE(box->view()->isVisible());
    // Sent to the drop-down's list, which has the keyboard while it is open. The window behind it
    // must not react to the same Escape.
    QTest::keyClick(box->view(), Qt::Key_Escape);
    EXPECT_FALSE(box->view()->isVisible());
    EXPECT_TRUE(window->isVisible());

    QTest::keyClick(box->lineEdit(), Qt::Key_Escape);
    // Escape hides the window and does not destroy it: the handle returns the same pointer when it
    // is opened again.
    EXPECT_FALSE(window->isVisible());

    // Opened again, the same window; the exchange view's focus does not keep Escape either.
    ASSERT_EQ(handle.open(nullptr), window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // A text view may handle keys itself, so Escape is tried from there as well.
    window->reply_box()->setFocus();
    QTest::keyClick(window->reply_box(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());

    handle.open(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_NE(window->close_button(), nullptr);
    EXPECT_EQ(window->close_button()->text(), QStringLiteral("Close"));
    QTest::mouseClick(window->close_button(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

}  // namespace
