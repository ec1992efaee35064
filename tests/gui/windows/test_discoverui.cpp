// The discoverer dialog on Qt's offscreen platform, sweeping simulated units on loopback; message
// boxes answered through the test seam, settings in a sandbox.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "gui/toolkit/juvui_testing.h"
#include "gui/windows/discoverui.h"
#include "loopback_units.h"
#include "settings_sandbox.h"
#include "sim/sim_serial.h"

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using juvui::testing::MsgboxRecorder;

// An upper limit, not a delay: the waits below return as soon as their condition holds, so only a
// failing test takes this long.
constexpr int kWaitMs = 20000;

// Each row becomes one string with its cells joined by " | ", the form the expected rows in the
// sweep tests are written in.
QStringList table_rows(const JUVDiscoverer& d) {
    // As shown: through the sort proxy.
    QStringList rows;
    auto* m = d.table()->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(); ++c) cells << m->index(r, c).data().toString();
        rows << cells.join(" | ");
    }
    return rows;
}

// Runs the event loop until the sweep has ended by itself. A cancelled sweep shows "Search
// stopped", which never matches, so the wait then returns false at the time limit.
bool wait_complete(const JUVDiscoverer& d) {
    return QTest::qWaitFor(
        [&] { return d.statusLabel()->text() == "Search complete" && !d.scanning(); }, kWaitMs);
}

// The box argument has two kinds of "nothing": the default empty string starts the dialog with an
// empty box, while nullopt lets it fall back to the saved "lastdev" setting. Autostart is left
// alone, so callers that want no sweep on show must switch it off themselves.
DiscoverOptions loopback_options(const LoopbackUnits& units, double window = 0.0,
                                 std::optional<QString> box = QString()) {
    DiscoverOptions o;
    o.network = units.env(window);
    o.default_address = std::move(box);
    return o;
}

// Options for a dialog that does not sweep by itself (the environment is loopback all the same).
DiscoverOptions idle_options(std::optional<QString> box, DiscoveryEnvironment env) {
    DiscoverOptions o;
    o.default_address = std::move(box);
    o.autostart = false;
    o.network = std::move(env);
    return o;
}

// The temporary LoopbackUnits is destroyed when this returns, and only the environment lives on.
// It is used here only with dialogs that do not start a sweep.
DiscoveryEnvironment no_units_env() {
    return LoopbackUnits({}).env();
}

// Replaces the name prompt with a prepared answer, so a rename runs straight through without a
// modal dialog waiting for input. It also records what the prompt would have shown.
class ScriptedDiscoverer : public JUVDiscoverer {
public:
    using JUVDiscoverer::JUVDiscoverer;
    // Nullopt, the initial value, plays the user cancelling the prompt.
    std::optional<QString> answer;
    QString prompt, current;
    // Tells a rename that failed before the prompt (0) from one that got past it (1).
    int asked = 0;

protected:
    std::optional<QString> askNewName(const QString& p, const QString& c) override {
        ++asked;
        prompt = p;
        current = c;
        return answer;
    }
};

// GoogleTest builds a new fixture for each test, so a "lastdev" value or a recorded message box
// does not carry over. Both members exist before the test body creates its dialog.
class Discoverer : public ::testing::Test {
protected:
    SettingsSandbox settings;
    MsgboxRecorder boxes;
};

// ---- The table model ----

TEST(DevTableModel, CellsHeadingsAndRoles) {
    DevTableModel m;
    EXPECT_EQ(m.columnCount(), 4);
    EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "Address");
    EXPECT_EQ(m.headerData(3, Qt::Horizontal).toString(), "Version");
    EXPECT_FALSE(m.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(m.headerData(1, Qt::Horizontal, Qt::ToolTipRole).isValid());

    m.addItem({"127.0.0.2", "KPX", "Bench KPX1", "1.4.3"});
    // One cell in a four-column model. The missing cells must read as a valid but empty string,
    // not as an invalid QVariant.
    m.addItem({"short"});
    EXPECT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.index(0, 2).data().toString(), "Bench KPX1");
    EXPECT_EQ(m.index(1, 3).data(), QVariant(QString()));  // beyond the row's length
    EXPECT_EQ(m.index(1, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    EXPECT_FALSE(m.index(0, 0).data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(m.data(QModelIndex()).isValid());

    m.clear();
    EXPECT_EQ(m.rowCount(), 0);
}

// ---- Rows and the address box ----

TEST_F(Discoverer, RowsFromFinds) {
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, idle_options(QString(), no_units_env()));
    struct Case {
        QString address, info;
        QStringList row;
    };
    // The reply is split at spaces: word one is the type, word three the version, and the rest the
    // name. "KPX KPXD-ILD-R3 1.4.3 Bench A KPX00005" gives "KPX", "1.4.3" and "Bench A KPX00005".
    // Outer spaces are trimmed but inner double ones stay. With nothing after the third word, the
    // first word moves to the name column and the others show dashes. COM names are put in upper
    // case and prefixed; device paths keep their case.
    const std::vector<Case> cases = {
        {"127.0.0.5",
         "KPX KPXD-ILD-R3 1.4.3 Bench A KPX00005",
         {"127.0.0.5", "KPX", "Bench A KPX00005", "1.4.3"}},
        {"com3", "KPX KPXD-ILD-R3 1.4.3  Lab  KPX7 ", {"USB - COM3", "KPX", "Lab  KPX7", "1.4.3"}},
        {"/dev/ttyACM0", "QNT B 2.0 x", {"USB - /dev/ttyACM0", "QNT", "x", "2.0"}},
        {"10.0.0.9", "KPX KPXD-ILD-R3 1.4.3", {"10.0.0.9", "-", "KPX", "-"}},
        {"10.0.0.8", "#%&!", {"10.0.0.8", "-", "#%&!", "-"}},
    };
    for (const Case& c : cases) {
        // Empties the model so that row 0 is this case's row. The QNT case is listed despite the
        // KPX filter, so foundDevice itself does not filter.
        d.model()->clear();
        d.foundDevice(c.address, c.info);
        ASSERT_EQ(d.model()->rows().size(), 1);
        EXPECT_EQ(d.model()->rows()[0], c.row) << c.info.toStdString();
    }
}

TEST_F(Discoverer, AddressFromTheBox) {
    JUVDiscoverer d(std::nullopt, nullptr, idle_options(QString(), no_units_env()));
    // The box may hold the text of a table row as well as a typed address, so the "USB - " prefix
    // has to come off. A COM name is picked out of surrounding text and put in upper case, a bare
    // "COM" is still accepted, and a host with a port passes unchanged. Only the empty box gives
    // no address.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"", std::nullopt},
        {"USB - com3", QString("COM3")},
        {"my COM12 port", QString("COM12")},
        {"COM", QString("COM")},
        {"192.168.1.40:7802", QString("192.168.1.40:7802")},
        {"USB - /dev/ttyACM0", QString("/dev/ttyACM0")},
    };
    for (const auto& [text, address] : cases) {
        d.hostBox()->setText(text);
        EXPECT_EQ(d.getHostBox(), address) << text.toStdString();
        EXPECT_EQ(d.connectButton()->isEnabled(), !text.isEmpty());
        EXPECT_EQ(d.renameButton()->isEnabled(), !text.isEmpty());
    }
}

TEST_F(Discoverer, WindowLayoutAndInitialAddress) {
    // Has to be stored before the dialog is built, because the box is already filled from it when
    // the constructor returns.
    QSettings().setValue("lastdev", "127.0.0.9");
    LoopbackUnits units({});
    DiscoverOptions o = loopback_options(units, 0.0, std::nullopt);
    o.title = "Wavemeter";
    o.msg = "Factory mode: Please select QNT";
    o.autostart = false;
    JUVDiscoverer d(QStringList{"QNT"}, nullptr, o);
    EXPECT_EQ(d.windowTitle(), "Juvitek device discoverer: Wavemeter");
    // "DEV" is added to whatever types the caller asks for.
    EXPECT_EQ(d.filter(), (QStringList{"QNT", "DEV"}));
    EXPECT_EQ(d.hostBox()->text(), "127.0.0.9");
    // The whole address is selected, so typing replaces it.
    EXPECT_EQ(d.hostBox()->selectedText(), "127.0.0.9");
    EXPECT_TRUE(d.connectButton()->isEnabled());
    bool has_msg = false;
    for (QLabel* l : d.findChildren<QLabel*>()) has_msg |= l->text() == o.msg;
    EXPECT_TRUE(has_msg);
    EXPECT_TRUE(d.statusLabel()->text().isEmpty());
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // one of these instead of connecting.
    EXPECT_FALSE(d.rescanButton()->autoDefault());
    EXPECT_FALSE(d.renameButton()->autoDefault());
    EXPECT_EQ(d.table()->horizontalHeader()->sectionSize(1), 80);
    d.show();
    EXPECT_EQ(d.size(), QSize(650, 400));
    // Lets the event loop run, so that a sweep started by a queued event or short timer would show
    // up in the check that follows.
    QTest::qWait(50);
    EXPECT_FALSE(d.scanning());  // autostart off
}

// ---- Sweeps ----

TEST_F(Discoverer, EmptyBoxSweepListsUnitsSortedByName) {
    LoopbackUnits units({2, 3});
    // The names run against the addresses: .3 is "Alpha" and .2 is "Zeta". Listing .3 first
    // therefore proves sorting by name rather than by address.
    units.driver(2).set_info("KPX", "KPXD-ILD-R3", "Zeta", "KPX00002");
    units.driver(3).set_info("KPX", "KPXD-ILD-R3", "Alpha", "KPX00003");
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, loopback_options(units));
    EXPECT_FALSE(d.connectButton()->isEnabled());
    EXPECT_FALSE(d.renameButton()->isEnabled());
    d.show();
    ASSERT_TRUE(wait_complete(d));
    EXPECT_EQ(table_rows(d), (QStringList{units.address(3) + " | KPX | Alpha KPX00003 | 1.4.3",
                                          units.address(2) + " | KPX | Zeta KPX00002 | 1.4.3"}));
}

TEST_F(Discoverer, TryFirstAddressIsListedOnce) {
    LoopbackUnits units({2, 3});
    units.answer_broadcast({2});
    // The sweeps would meet .2 twice more: as a broadcast answer and in the /24.
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, loopback_options(units, 0.3, units.address(2)));
    d.show();
    ASSERT_TRUE(wait_complete(d));
    const QStringList rows = table_rows(d);
    // The total is checked along with the count for each address, so neither a duplicate nor a
    // stray third row can pass.
    ASSERT_EQ(rows.size(), 2) << rows.join("\n").toStdString();
    EXPECT_EQ(rows.filter(units.address(2)).size(), 1);
    EXPECT_EQ(rows.filter(units.address(3)).size(), 1);
}

TEST_F(Discoverer, BadRepliesAreLeftOutOrShownWithDashes) {
    LoopbackUnits units({2, 3, 4, 5});
    // The garbage and stalled units must leave no row. The half line still yields "KPX", which is
    // too short to split and so lands in the name column between dashes. Unit 5 is healthy and
    // shows that the sweep carries on past the bad ones.
    units.driver(2).set_fault(sim::Fault::Garbage);
    units.driver(3).set_fault(sim::Fault::HalfLine);
    units.driver(4).set_fault(sim::Fault::Stall);
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, loopback_options(units));
    d.show();
    ASSERT_TRUE(wait_complete(d));
    EXPECT_EQ(table_rows(d),
              (QStringList{units.address(3) + " | - | KPX | -",
                           units.address(5) + " | KPX | Sim Driver KPX00005 | 1.4.3"}));
}

TEST_F(Discoverer, UsbRowSelectedAndConnected) {
    LoopbackUnits units({});
    auto driver = std::make_shared<sim::SimDriver>();
    sim::SimSerial pty(driver);
    pty.start();
    const QString path = QString::fromStdString(pty.path());
    DiscoverOptions o = loopback_options(units, 0.0, path);  // found first, then by the USB sweep
    // Replaces the port listing, so serial ports on the test machine play no part. The path is
    // captured by value because the function is kept in the options. Going through network is
    // allowed only because loopback_options has filled that optional.
    o.network->list_ports = [path] { return QList<SerialPortEntry>{{path, "USB SERIAL Device"}}; };
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, o);
    d.show();
    ASSERT_TRUE(wait_complete(d));
    ASSERT_EQ(table_rows(d), QStringList{"USB - " + path + " | KPX | Sim Driver KPX00042 | 1.4.3"});

    d.table()->selectRow(0);
    // The box takes the display form with its prefix. Connecting strips it again, so address() and
    // "lastdev" below hold the bare path.
    EXPECT_EQ(d.hostBox()->text(), "USB - " + path);
    d.connectButton()->click();
    EXPECT_TRUE(boxes.records.isEmpty());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    ASSERT_TRUE(d.device());
    EXPECT_TRUE(d.device()->is_usb());
    EXPECT_EQ(d.address(), path);
    EXPECT_EQ(QSettings().value("lastdev").toString(), path);
}

TEST_F(Discoverer, DoubleClickOnARowConnects) {
    LoopbackUnits units({4});
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, loopback_options(units));
    d.show();
    ASSERT_TRUE(wait_complete(d));
    ASSERT_EQ(d.table()->model()->rowCount(), 1);
    QTableView* view = d.table();
    // visualRect gives viewport coordinates, so the mouse events have to go to the viewport and
    // not to the view itself.
    const QRect cell = view->visualRect(view->model()->index(0, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.address(), units.address(4));
    EXPECT_EQ(QSettings().value("lastdev").toString(), units.address(4));
}

TEST_F(Discoverer, ConnectRefusals) {
    LoopbackUnits units({3});
    units.driver(3).set_info("QNT", "QNTB-W-R1", "Bench", "QNT00003");
    struct Case {
        QString typed;
        QString error;
    };
    // Two different stages of failure: the first unit answers but is a QNT, which the KPX filter
    // rejects, while nothing is expected to listen at the second address.
    const std::vector<Case> cases = {
        {units.address(3), "Device not compatible with this software"},
        {"127.0.0.1:1", "Connection refused"},
    };
    for (const Case& c : cases) {
        boxes.records.clear();
        DiscoverOptions o = loopback_options(units, 0.0, c.typed);
        o.autostart = false;
        JUVDiscoverer d(QStringList{"KPX"}, nullptr, o);
        d.show();
        // Started by hand, with no event loop run before the click, so the sweep is still active
        // when Connect is pressed. "Search stopped" below shows that connecting cancels it and
        // that a refusal does not start it again.
        d.startScan();
        d.connectButton()->click();
        ASSERT_EQ(boxes.records.size(), 1);
        EXPECT_TRUE(boxes.records[0].text.startsWith(
            "<font color=red><b>ERROR:</b></font> Failed to connect to device"));
        EXPECT_TRUE(boxes.records[0].text.endsWith("<font color=red>" + c.error))
            << boxes.records[0].text.toStdString();
        // A refusal keeps the dialog open for another try and leaves no device and no saved
        // address behind.
        EXPECT_TRUE(d.isVisible());
        EXPECT_FALSE(d.device());
        EXPECT_FALSE(d.scanning());
        EXPECT_EQ(d.statusLabel()->text(), "Search stopped");
        EXPECT_FALSE(QSettings().contains("lastdev"));
    }
}

TEST_F(Discoverer, EnterConnectsToTheTypedAddress) {
    LoopbackUnits units({6});
    DiscoverOptions o = loopback_options(units, 0.0, units.address(6));
    // Without a sweep there are no rows to choose from, so the connection can only come from the
    // text in the box.
    o.autostart = false;
    // A recognisable value, to check that the device options reach the device that is opened.
    o.device.timeout = 3.0;
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, o);
    d.show();
    d.hostBox()->setFocus();
    QTest::keyClick(d.hostBox(), Qt::Key_Return);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    ASSERT_TRUE(d.device());
    EXPECT_DOUBLE_EQ(d.device()->get_timeout(), 3.0);
}

TEST_F(Discoverer, RescanDuringASweepShowsOnlyTheNewSweep) {
    LoopbackUnits units({2, 3});
    units.answer_broadcast({2});
    units.stop_unit(3);  // comes later
    // The long window holds the sweep in its broadcast phase. Unit 2 is then listed from its
    // broadcast answer, and the sweep is still running when Rescan is pressed.
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, loopback_options(units, 30.0));
    d.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.model()->rowCount() == 1; }, kWaitMs));
    ASSERT_TRUE(d.scanning());  // still in the broadcast phase

    // .2 goes away and .3 comes up in its place.
    units.stop_unit(2);
    // Serves the existing driver of unit 3 on the port the other units use, so the new sweep meets
    // it as an ordinary unit.
    sim::SimServer unit3(units.driver_ptr(3), "127.0.0.3", units.port());
    unit3.start();
    units.answer_broadcast({3});
    d.rescanButton()->click();
    EXPECT_EQ(d.statusLabel()->text(), "Searching for devices...");
    // Checked straight after the click, before events run: the old rows must go at once, not when
    // the first new find arrives.
    EXPECT_EQ(d.model()->rowCount(), 0);
    // Accepts more than one row, so that an extra one fails in the comparison below, which shows
    // the rows, instead of as a timeout here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.model()->rowCount() >= 1; }, kWaitMs));
    // Gives a late find from the abandoned sweep time to arrive. It would add a row for .2 and
    // break the comparison.
    QTest::qWait(100);
    EXPECT_EQ(table_rows(d),
              QStringList{units.address(3) + " | KPX | Sim Driver KPX00003 | 1.4.3"});
    EXPECT_TRUE(d.scanning());
}

TEST_F(Discoverer, EscapeDuringASweepCancelsAndDiscoverReturnsNothing) {
    LoopbackUnits units({2});
    bool was_scanning = false;
    QTimer poke;
    poke.setInterval(20);
    // discover() blocks in its own modal event loop, so the test can only reach the dialog from a
    // timer running inside that loop. Ticks before the dialog is up and sweeping do nothing, since
    // qobject_cast also gives null for a null widget.
    QObject::connect(&poke, &QTimer::timeout, [&] {
        auto* d = qobject_cast<JUVDiscoverer*>(QApplication::activeModalWidget());
        if (!d || !d->scanning()) return;
        // Proves that Escape hit a running sweep; a null result alone could also come from a
        // dialog that closed for another reason.
        was_scanning = true;
        QTest::keyClick(d, Qt::Key_Escape);
    });
    poke.start();
    const auto dev = discover(QStringList{"KPX"}, nullptr, loopback_options(units, 30.0));
    poke.stop();
    EXPECT_TRUE(was_scanning);
    EXPECT_EQ(dev, nullptr);
}

TEST_F(Discoverer, DiscoverReturnsTheConnectedDevice) {
    LoopbackUnits units({7});
    QTimer poke;
    poke.setInterval(20);
    QObject::connect(&poke, &QTimer::timeout, [&] {
        auto* d = qobject_cast<JUVDiscoverer*>(QApplication::activeModalWidget());
        // Waits for the first row only, not for the end of the sweep, so the connection may be
        // made while it is still searching.
        if (!d || d->model()->rowCount() == 0) return;
        d->table()->selectRow(0);
        d->connectButton()->click();
    });
    poke.start();
    DiscoverOptions o = loopback_options(units);
    o.device.timeout = 3.0;
    const auto dev = discover(QStringList{"KPX"}, nullptr, o);
    poke.stop();
    ASSERT_TRUE(dev);
    // The dialog is gone by now, so the question to the unit shows that the returned device is
    // still connected and usable.
    EXPECT_EQ(dev->connection(), units.address(7));
    EXPECT_EQ(dev->ask("INFO").text(), "KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00007");
}

TEST_F(Discoverer, SweepThatCannotOpenItsSocketEndsAsComplete) {
    LoopbackUnits units({2});
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // holds the broadcast port exclusively
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the system picks a free one. getsockname then
    // reads it back, and ntohs turns it into host order for the option.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    DiscoverOptions o = loopback_options(units, 0.0, units.address(2));
    o.network->broadcast_port = ntohs(addr.sin_port);
    JUVDiscoverer d(QStringList{"KPX"}, nullptr, o);
    d.show();
    // A sweep that fails to start still has to end in "Search complete", or the dialog would seem
    // to search for ever.
    ASSERT_TRUE(wait_complete(d));
    EXPECT_EQ(d.model()->rowCount(), 1);  // the try-first probe had found it
    ::close(fd);
}

// ---- Rename ----

TEST_F(Discoverer, RenameSendsTheNewNameAndRescans) {
    LoopbackUnits units({2});
    // The sweep after a rename uses this environment too, so it has to be the loopback one even
    // though autostart is off.
    ScriptedDiscoverer d(QStringList{"KPX"}, nullptr, idle_options(units.address(2), units.env()));
    d.answer = "Bench A";
    d.renameButton()->click();
    EXPECT_TRUE(boxes.records.isEmpty());
    EXPECT_EQ(d.prompt, "Enter new device name for KPX serial KPX00002 (" + units.address(2) + ")");
    // The name alone, without the serial number that the table shows after it.
    EXPECT_EQ(d.current, "Sim Driver");
    // A second connection asks the unit itself, so the check does not rely on anything the dialog
    // remembers.
    JUVDevice check(units.address(2));
    EXPECT_EQ(check.ask("DEVNAME").text(), "Bench A");
    EXPECT_NE(d.statusLabel()->text(), "");  // a new sweep was started
}

TEST_F(Discoverer, RenameFailures) {
    LoopbackUnits units({2});
    // Opening of the box for errors raised while the rename runs. The refusal of a double quote
    // comes in a box of its own without this text.
    const QString guard =
        "<font color=red><b>ERROR:</b></font> Failed to execute function "
        "\"renameDevice\"<p><font color=red>";
    struct Case {
        const char* what;
        std::function<void(sim::SimDriver&)> setup;
        std::optional<QString> answer;
        QString shown;  // empty: no box
        int asked;
    };
    // The number of prompts shows how far each case gets. "unsupported" fails on the DEVNAME
    // query, before the prompt. "reply not OK" ties its fault to "DEVNAME," with the comma, so the
    // query still works and only the command that sets the name fails.
    const std::vector<Case> cases = {
        {"name not set",
         [](sim::SimDriver& s) { s.set_info("KPX", "KPXD-ILD-R3", "", "KPX00002"); }, std::nullopt,
         QString(), 1},
        {"unsupported",
         [](sim::SimDriver& s) { s.set_fault_for("DEVNAME", sim::Fault::ErrorReply); },
         QString("x"), guard + "Device renaming not supported by this unit", 0},
        {"reply not OK",
         [](sim::SimDriver& s) { s.set_fault_for("DEVNAME,", sim::Fault::Garbage); }, QString("x"),
         guard + "#%&!", 1},
        {"quote in the name", [](sim::SimDriver&) {}, QString("A\"B"),
         "<font color=red><b>ERROR:</b></font> A device name cannot contain double quotes or "
         "line breaks",
         1},
    };
    for (const Case& c : cases) {
        boxes.records.clear();
        // All cases share one unit, so the order matters: undo the last case's faults and name,
        // apply this case's setup, then clear the command log so that only this rename is counted.
        units.driver(2).clear_faults();
        units.driver(2).set_info("KPX", "KPXD-ILD-R3", "Sim Driver", "KPX00002");
        c.setup(units.driver(2));
        units.driver(2).clear_received();
        ScriptedDiscoverer d(QStringList{"KPX"}, nullptr,
                             idle_options(units.address(2), units.env()));
        d.answer = c.answer;
        d.renameButton()->click();
        EXPECT_EQ(d.asked, c.asked) << c.what;
        // what is a C string, so it is compared through std::string; a plain == would compare
        // pointers.
        if (c.what == std::string("name not set")) {
            EXPECT_EQ(d.current, "") << c.what;
        }
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(boxes.records.isEmpty()) << c.what;
        } else {
            ASSERT_EQ(boxes.records.size(), 1) << c.what;
            EXPECT_EQ(boxes.records[0].text, c.shown) << c.what;
        }
        EXPECT_EQ(d.statusLabel()->text(), "") << c.what;  // no new sweep
        int renames = 0;
        // Counts commands that begin with "DEVNAME,", leaving out the plain query. Only "reply not
        // OK" sends one: a cancelled prompt, an unsupported unit and a name with a quote must all
        // stop before that.
        for (const auto& cmd : units.driver(2).received()) renames += cmd.rfind("DEVNAME,", 0) == 0;
        EXPECT_EQ(renames, c.what == std::string("reply not OK") ? 1 : 0) << c.what;
    }
}

}  // namespace
