// The UI helpers: guarded slots and their error boxes, message boxes, waits, signal blocking,
// file dialogs and the settings kept for widgets and windows.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointF>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

#include "core/link/errors.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_testing.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

using juvui::testing::FileDialogScript;
using juvui::testing::MsgboxKind;
using juvui::testing::MsgboxRecorder;

// A plot region as the plot widgets expose it.
class Region : public QObject {
    Q_OBJECT
    Q_PROPERTY(QPointF region READ region WRITE setRegion)
public:
    QPointF region() const { return bounds; }
    void setRegion(const QPointF& r) { bounds = r; }
    // Public, so that the test can set and clear the region directly and see what saving and
    // loading do through the property.
    QPointF bounds;
};

namespace {

// Box texts are compared as whole strings, so this markup has to match to the last blank.
const QString PREFIX = QStringLiteral("<font color=red><b>ERROR:</b></font> ");

// A window with guarded slots, as the application's windows have them.
class Window : public QWidget {
public:
    // Must be set before set_current runs: calling an empty std::function throws
    // std::bad_function_call.
    std::function<void()> action;
    void set_current() { action(); }
    int twice(int x) { return 2 * x; }
};

// ---- wrap_except ----

struct GuardCase {
    const char* label;
    std::function<void()> fail;
    bool device_path;  // device-error box without parent, or critical box on the window
    QString expected_text;
};

TEST(WrapExcept, ShowsEachKindOfFailureAsTheOperatorReadsIt) {
    const QString failed =
        QStringLiteral("Failed to execute function \"set_current\"<p><font color=red>");
    // A device error without text would leave the box blank, so its debug form is shown in place
    // of the detail.
    const DeviceError empty_device_error(QString(), QStringLiteral("ISET,1"));
    const QString usb_text = error_text(USBError(QStringLiteral("Port gone")));
    // Device and USB errors name the slot that failed; the remaining kinds show just their
    // message, in some cases reworded. The table holds the complete text for each, so a change in
    // wording must be made here too.
    const GuardCase cases[] = {
        {"device error: detail as text, no query line",
         [] { throw DeviceError(QStringLiteral("timed out"), QStringLiteral("ISET,5.000000 mA")); },
         true, PREFIX + failed + QStringLiteral("timed out")},
        {"device error without text: its debug form",
         [] { throw DeviceError(QString(), QStringLiteral("ISET,1")); }, true,
         PREFIX + failed + empty_device_error.debug_string()},
        {"usb error", [] { throw USBError(QStringLiteral("Port gone")); }, true,
         PREFIX + failed + usb_text},
        {"network error: bracketed errno dropped, blank kept",
         [] { throw NetworkError(QStringLiteral("[Errno 111] Connection refused")); }, false,
         PREFIX + QStringLiteral(" Connection refused")},
        {"serial layer's vague failure",
         [] { throw std::runtime_error("ClearCommError failed: something went wrong here"); },
         false, PREFIX + QStringLiteral("USB error, please unplug USB and try again")},
        {"assertion", [] { throw AssertionError(QStringLiteral("Not connected")); }, false,
         PREFIX + QStringLiteral("Not connected")},
        {"empty message", [] { throw std::logic_error(""); }, false, PREFIX},
        {"not an exception class", [] { throw 42; }, false,
         PREFIX + QStringLiteral("Unknown error")},
    };
    Window window;
    QPushButton button;
    // Connected once for all cases: the slot reads the window's action when it is called, so
    // replacing the action is enough to change the failure.
    QObject::connect(&button, &QPushButton::clicked, &window,
                     WRAP_EXCEPT(&window, &Window::set_current));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        window.action = c.fail;
        // A new recorder for each case, so its records hold the box of this case alone.
        MsgboxRecorder boxes;
        // Qt does not support exceptions that pass through its signal delivery, so the guard must
        // stop whatever a slot throws, even a plain int.
        EXPECT_NO_THROW(button.click());
        ASSERT_EQ(boxes.records.size(), 1);
        const auto& box = boxes.records.front();
        EXPECT_EQ(box.kind, MsgboxKind::Critical);
        EXPECT_EQ(box.title, QStringLiteral("Error"));
        EXPECT_EQ(box.text, c.expected_text);
        EXPECT_EQ(box.parent, c.device_path ? nullptr : &window);
    }
}

TEST(WrapExcept, PassesTheArgumentsTheSlotTakesAndItsResult) {
    Window window;
    MsgboxRecorder boxes;
    // The result comes back in an optional: a value if the slot ran, nothing if it threw.
    auto guarded = wrap_except(&window, &Window::twice, QStringLiteral("twice"));
    // Extra trailing arguments (as a signal may carry) are dropped.
    EXPECT_EQ(guarded(21, QStringLiteral("extra")), std::optional<int>(42));

    int seen = -1;
    QSpinBox spin;
    QObject::connect(&spin, qOverload<int>(&QSpinBox::valueChanged), &window,
                     wrap_except(&window, [&seen](int v) { seen = v; }));
    spin.setValue(7);
    EXPECT_EQ(seen, 7);

    // The optional keeps a failure apart from every int the slot could return, so callers need no
    // reserved value.
    auto failing = wrap_except(&window, [](int) -> int { throw AssertionError("Not connected"); });
    EXPECT_EQ(failing(1), std::nullopt);
    // A single record: the successful calls before showed no box.
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_TRUE(boxes.records.front().text.endsWith(QStringLiteral("Not connected")));
    EXPECT_TRUE(boxes.records.front().text.startsWith(PREFIX));
}

// ---- message boxes ----

TEST(Msgbox, DeviceErrorObjectAddsItsQuery) {
    MsgboxRecorder boxes;
    msgbox_deverr(QStringLiteral("Could not set"),
                  DeviceError(QStringLiteral("Out of range"), QStringLiteral("ISET,900 mA")));
    // Only a DeviceError carries a query. With another kind of error the query paragraph is left
    // out altogether, and the last argument replaces the default title.
    msgbox_deverr(QStringLiteral("Could not set"), AssertionError(QStringLiteral("Not connected")),
                  nullptr, QStringLiteral("Driver"));
    ASSERT_EQ(boxes.records.size(), 2);
    EXPECT_EQ(boxes.records[0].text,
              PREFIX + QStringLiteral(
                           "Could not set<p>Query: ISET,900 mA<p><font color=red>Out of range"));
    EXPECT_EQ(boxes.records[1].text,
              PREFIX + QStringLiteral("Could not set<p><font color=red>Not connected"));
    EXPECT_EQ(boxes.records[1].title, QStringLiteral("Driver"));
}

TEST(Msgbox, YesNoAndInfoGoThroughTheResponder) {
    MsgboxRecorder boxes(QMessageBox::Yes);
    EXPECT_TRUE(msgbox_yesno(nullptr, QStringLiteral("Lock"), QStringLiteral("Engage?")));
    // The answer may be changed between boxes; the next question then gets the new one.
    boxes.answer = QMessageBox::No;
    EXPECT_FALSE(msgbox_yesno(nullptr, QStringLiteral("Lock"), QStringLiteral("Engage?")));
    msgbox_NIY();
    ASSERT_EQ(boxes.records.size(), 3);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Question);
    EXPECT_EQ(boxes.records[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes.records[2].text,
              PREFIX + QStringLiteral("Not implemented yet.<p>Please consult the product manual "
                                      "or Juvitek support for alternatives."));
}

TEST(Msgbox, AboutListsPresentDevicesOnly) {
    auto driver = std::make_shared<sim::SimDriver>();
    driver->set_info("KPX", "KPX-1-3", "Bench", "KP0042");
    sim::SimServer server(driver, "127.0.0.1", 0);
    server.start();
    JUVDevice dev(QStringLiteral("127.0.0.1:%1").arg(server.port()));

    MsgboxRecorder boxes;
    // Null entries are allowed in the list. With nothing else in it, the whole device section is
    // left out, heading included.
    msgbox_about(nullptr, QStringLiteral("KPXApp"), QStringLiteral("Laser driver control"),
                 QStringLiteral("0.9.4"), {nullptr, nullptr});
    msgbox_about(nullptr, QStringLiteral("KPXApp"), QStringLiteral("Laser driver control"),
                 QStringLiteral("0.9.4"), {nullptr, &dev}, QStringLiteral("<p>Thanks"));
    ASSERT_EQ(boxes.records.size(), 2);
    EXPECT_EQ(boxes.records[0].title, QStringLiteral("About"));
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Information);
    EXPECT_TRUE(boxes.records[0].text.startsWith(
        QStringLiteral("<b>KPXApp v0.9.4</b><br>Laser driver control<br>")));
    EXPECT_FALSE(boxes.records[0].text.contains(QStringLiteral("Device information")));

    const QString text = boxes.records[1].text;
    // The expectation is built from the device's own answers: the last word of INFO is the serial
    // number, and VER gives one line for each component, in the order of the dictionary.
    const QStringList info = dev.ask(QStringLiteral("INFO")).text().split(QLatin1Char(' '));
    QString expected =
        QStringLiteral("<p><u>Device information:</u><br>Model: KPX KPX-1-3<br>Serial: ") +
        info.last() + QStringLiteral("<br>");
    for (const auto& [component, version] : dev.ask_dict(QStringLiteral("VER")))
        expected += component + QStringLiteral(": v") + version + QStringLiteral("<br>");
    // Compared at the end of the text, so the caller's extra paragraph must come after the device
    // section.
    EXPECT_TRUE(text.endsWith(expected + QStringLiteral("<p>Thanks"))) << text.toStdString();
    // If VER had returned nothing, the comparison above would hold without a single version line;
    // this makes sure there is one.
    EXPECT_TRUE(text.contains(QStringLiteral("UC: v"))) << text.toStdString();
}

// ---- waits ----

// Counts how often the thread's event dispatcher wakes up or goes to sleep.
struct DispatcherCounter {
    // Both signals are counted, since a pass that finds work and one that goes to sleep need not
    // emit the same ones. A wait that polls therefore shows up as a large count.
    explicit DispatcherCounter(QAbstractEventDispatcher* d) {
        QObject::connect(d, &QAbstractEventDispatcher::awake, &context, [this] { ++count; });
        QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, &context, [this] { ++count; });
    }
    // The receiver of both connections. It dies with the counter and ends them, so no lambda is
    // left with a dangling this.
    QObject context;
    std::atomic<int> count{0};
};

TEST(UiSleep, RunsQueuedCallsAndSleepsInTheDispatcher) {
    QEventLoop make_dispatcher;  // the main thread's dispatcher exists once a loop does
    DispatcherCounter counter(QAbstractEventDispatcher::instance());
    // The counter itself works: every pass through the dispatcher counts.
    for (int i = 0; i < 50; ++i) do_events();
    ASSERT_GE(counter.count.load(), 50);

    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    // Reset after the timer is set up, so the count covers the sleep alone.
    counter.count = 0;
    ui_sleep(0.3);
    EXPECT_TRUE(ran);
    // A polling loop would pass through the dispatcher thousands of times in 0.3 s.
    EXPECT_LT(counter.count.load(), 40);
}

TEST(UiSleep, KeepsWaitingInAThreadThatWasToldToQuit) {
    QThread thread;
    QObject worker;
    // Calls queued to the worker now run in the thread's event loop, not in the test's. Only an
    // object without a parent can be moved.
    worker.moveToThread(&thread);
    std::atomic<bool> done{false};
    std::atomic<bool> queued_call_ran{false};
    std::atomic<int> passes{-1};
    std::atomic<qint64> slept_ms{-1};
    // The call is queued before the thread starts and waits there until its event loop runs. The
    // lambda refers to locals of the test, which stay alive because the test waits for the thread
    // below.
    QMetaObject::invokeMethod(
        &worker,
        [&] {
            // Made inside the thread, because instance() returns the dispatcher of the calling
            // thread.
            DispatcherCounter counter(QAbstractEventDispatcher::instance());
            QThread::currentThread()->quit();  // from now on every exec() returns at once
            // Queued, so it can run only if ui_sleep processes events while it waits, although the
            // loop has been told to quit.
            QMetaObject::invokeMethod(
                &worker, [&] { queued_call_ran = true; }, Qt::QueuedConnection);
            QElapsedTimer clock;
            clock.start();
            ui_sleep(0.2);
            slept_ms = clock.elapsed();
            passes = counter.count.load();
            done = true;
        },
        Qt::QueuedConnection);
    thread.start();
    // The wait ends because the lambda has already called quit: once it returns, the thread's loop
    // finishes.
    ASSERT_TRUE(thread.wait(10000));
    // Checked before the numbers: the initial -1 of passes would satisfy its upper bound even if
    // the lambda had never run.
    ASSERT_TRUE(done);
    EXPECT_TRUE(queued_call_ran);
    // 10 ms below the 200 asked for, to allow for timers that fire a little early.
    EXPECT_GE(slept_ms.load(), 190);  // it did wait (a lower bound only)
    EXPECT_LT(passes.load(), 40);
}

TEST(Blocked, RestoresEachObjectsOwnStateAlsoOnException) {
    QSpinBox a;
    QSpinBox b;
    // b is blocked before the guard exists. A guard that simply unblocked everything at its end
    // would wrongly free it.
    b.blockSignals(true);
    QSignalSpy spy(&a, qOverload<int>(&QSpinBox::valueChanged));
    try {
        // The guard needs a name: a discarded temporary would be destroyed, and the signals
        // restored, before setValue runs.
        const auto guard = blocked(&a, &b);
        a.setValue(5);
        throw std::runtime_error("fails inside the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(a.signalsBlocked());
    EXPECT_TRUE(b.signalsBlocked());
    // 6 differs from the 5 set under the guard, so it is a real change and must be heard again.
    a.setValue(6);
    EXPECT_EQ(spy.count(), 1);
}

// ---- files and settings ----

class SettingsTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no test sees the settings of another.
    SettingsSandbox sandbox;
};

TEST_F(SettingsTest, FileDialogRemembersTheLastDirectory) {
    const QString data_dir = sandbox.path(QStringLiteral("data"));
    {
        // The script answers the dialog with this path. Each one lives in its own block, so the
        // records of one part do not mix with the next.
        FileDialogScript dialog(data_dir + QStringLiteral("/run1.csv"));
        EXPECT_EQ(file_dialog(nullptr, QStringLiteral("Save log"), QStringLiteral("*.csv"), false),
                  std::optional<QString>(data_dir + QStringLiteral("/run1.csv")));
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_FALSE(dialog.records[0].open);
        EXPECT_EQ(dialog.records[0].initial_name, QString());  // nothing remembered yet
    }
    // The directory of the chosen file is stored, not the file's own path.
    EXPECT_EQ(QSettings().value(QStringLiteral("lastdir")).toString(), data_dir);
    {
        // Cancelled: nothing returned, the directory stays.
        FileDialogScript dialog{QString()};
        EXPECT_EQ(file_dialog(nullptr, QStringLiteral("Open"), QStringLiteral("*.csv"), true,
                              QString(), QStringLiteral("run2.csv")),
                  std::nullopt);
        EXPECT_EQ(
            file_dialog_with_filter(nullptr, QStringLiteral("Open"), QStringLiteral("*.csv"), true),
            std::nullopt);
        ASSERT_EQ(dialog.records.size(), 2);
        EXPECT_TRUE(dialog.records[0].open);
        // The suggested name is joined to the remembered directory; without a name, the dialog
        // starts with the directory alone.
        EXPECT_EQ(dialog.records[0].initial_name, data_dir + QStringLiteral("/run2.csv"));
        EXPECT_EQ(dialog.records[1].initial_name, data_dir);
    }
    EXPECT_EQ(QSettings().value(QStringLiteral("lastdir")).toString(), data_dir);
    {
        FileDialogScript dialog(QStringLiteral("/elsewhere/x.png"), QStringLiteral("PNG (*.png)"));
        const auto chosen = file_dialog_with_filter(
            nullptr, QStringLiteral("Export"), QStringLiteral("PNG (*.png)"), false,
            QStringLiteral("/given"), QStringLiteral("/abs/name.png"));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->second, QStringLiteral("PNG (*.png)"));
        // An absolute name wins over the directory passed beside it.
        EXPECT_EQ(dialog.records[0].initial_name, QStringLiteral("/abs/name.png"));
    }
    // The directory remembered is that of the file finally chosen, not the one the caller passed.
    EXPECT_EQ(QSettings().value(QStringLiteral("lastdir")).toString(),
              QStringLiteral("/elsewhere"));
}

TEST_F(SettingsTest, UiElemsRoundTripThroughAnIniFile) {
    QCheckBox check;
    QAction action(QStringLiteral("Log"), nullptr);
    action.setCheckable(true);
    QLineEdit edit;
    QComboBox combo;
    combo.addItems({QStringLiteral("slow"), QStringLiteral("fast")});
    QComboBox free_combo;
    // The text typed below is not among the items, so it can be restored only as text, not by its
    // place in the list.
    free_combo.setEditable(true);
    free_combo.addItem(QStringLiteral("a"));
    QDoubleSpinBox dbl;
    // With the default of two decimals 12.345 would be rounded when set, and the round trip would
    // not be exact.
    dbl.setDecimals(3);
    QSpinBox integer;
    QPlainTextEdit notes;
    Region region;
    // A label holds no input and is of no supported kind: it is passed over, and no key is written
    // for it.
    QLabel unknown;
    const UiElems elems = {
        {QStringLiteral("check"), &check},     {QStringLiteral("action"), &action},
        {QStringLiteral("edit"), &edit},       {QStringLiteral("combo"), &combo},
        {QStringLiteral("free"), &free_combo}, {QStringLiteral("dbl"), &dbl},
        {QStringLiteral("int"), &integer},     {QStringLiteral("notes"), &notes},
        {QStringLiteral("region"), &region},   {QStringLiteral("label"), &unknown}};

    check.setChecked(true);
    action.setChecked(true);
    edit.setText(QStringLiteral("hello"));
    combo.setCurrentIndex(1);
    free_combo.setEditText(QStringLiteral("typed"));
    dbl.setValue(12.345);
    integer.setValue(42);
    notes.setPlainText(QStringLiteral("line 1\nline 2"));
    region.bounds = QPointF(-1.5, 2.25);

    const QString file = sandbox.path(QStringLiteral("panel.ini"));
    // The return value is the file used, which tells success from a cancelled dialog.
    EXPECT_EQ(save_ui_elems(file, elems, QStringLiteral("factory")), std::optional<QString>(file));
    QSettings stored(file, QSettings::IniFormat);
    // Keys are the group and the element's name. Check boxes are stored as the text "True", so a
    // reader must not expect Qt's own "true".
    EXPECT_EQ(stored.value(QStringLiteral("factory/check")).toString(), QStringLiteral("True"));
    EXPECT_FALSE(stored.contains(QStringLiteral("factory/label")));

    // Everything is reset to other values first, so what is found after loading can only come from
    // the file.
    check.setChecked(false);
    action.setChecked(false);
    edit.clear();
    combo.setCurrentIndex(0);
    free_combo.setCurrentIndex(0);
    dbl.setValue(0);
    integer.setValue(0);
    notes.clear();
    region.bounds = QPointF();
    QSignalSpy finished(&edit, &QLineEdit::editingFinished);

    EXPECT_EQ(load_ui_elems(file, elems, QStringLiteral("factory")), std::optional<QString>(file));
    EXPECT_TRUE(check.isChecked());
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(edit.text(), QStringLiteral("hello"));
    // Loading a line edit also emits editingFinished, once, so code connected to it reacts as if
    // the text had been entered.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(combo.currentText(), QStringLiteral("fast"));
    EXPECT_EQ(free_combo.currentText(), QStringLiteral("typed"));
    EXPECT_DOUBLE_EQ(dbl.value(), 12.345);
    EXPECT_EQ(integer.value(), 42);
    EXPECT_EQ(notes.toPlainText(), QStringLiteral("line 1\nline 2"));
    EXPECT_EQ(region.bounds, QPointF(-1.5, 2.25));

    // Another group holds nothing: every widget is left as it is.
    EXPECT_TRUE(load_ui_elems(file, elems, QStringLiteral("other")));
    EXPECT_EQ(integer.value(), 42);

    // "1" also ticks a check box.
    QSettings(file, QSettings::IniFormat)
        .setValue(QStringLiteral("factory/check"), QStringLiteral("1"));
    // The temporary QSettings above has written its value by now, as it does when destroyed. The
    // box is cleared so that only loading can tick it.
    check.setChecked(false);
    load_ui_elems(file, {{QStringLiteral("check"), &check}}, QStringLiteral("factory"));
    EXPECT_TRUE(check.isChecked());
}

TEST_F(SettingsTest, UiElemsAskForAFileAndUseTheDefaultSettingsForAnEmptyName) {
    QLineEdit edit(QStringLiteral("x"));
    {
        FileDialogScript dialog{QString()};
        // Without a name the user is asked for one, and a cancelled dialog saves nothing and
        // returns nothing.
        EXPECT_EQ(save_ui_elems(std::nullopt, {{QStringLiteral("edit"), &edit}}), std::nullopt);
        EXPECT_EQ(dialog.records[0].caption, QStringLiteral("Save settings as"));
        EXPECT_EQ(dialog.records[0].filter, QStringLiteral("*.ini"));
    }
    // A name that is given but empty is a different case: no dialog is opened, the default
    // settings are used, and the returned optional holds that empty name rather than nothing.
    EXPECT_EQ(save_ui_elems(QString(), {{QStringLiteral("edit"), &edit}}),
              std::optional<QString>(QString()));
    EXPECT_EQ(QSettings().value(QStringLiteral("edit")).toString(), QStringLiteral("x"));
}

TEST_F(SettingsTest, GeometryIsRestoredOrLeftAlone) {
    QWidget window;
    window.setGeometry(40, 50, 300, 200);
    // A null first argument stands for the default settings, which is where the next line finds
    // the entry.
    save_geometry(nullptr, &window, QStringLiteral("main"));
    EXPECT_EQ(QSettings().value(QStringLiteral("main/max")).toString(), QStringLiteral("false"));

    QWidget restored;
    // The size is only a fallback: stored geometry exists, so 800 x 600 is ignored.
    load_geometry(nullptr, &restored, QStringLiteral("main"), QSize(800, 600));
    EXPECT_EQ(restored.geometry(), QRect(40, 50, 300, 200));
    EXPECT_FALSE(restored.isMaximized());

    QWidget fresh;
    fresh.resize(123, 77);
    // With nothing stored and no fallback, the window keeps the size it has; the second call, with
    // a fallback, resizes it.
    load_geometry(nullptr, &fresh, QStringLiteral("nothing"));
    EXPECT_EQ(fresh.size(), QSize(123, 77));
    load_geometry(nullptr, &fresh, QStringLiteral("nothing"), QSize(640, 480));
    EXPECT_EQ(fresh.size(), QSize(640, 480));
}

TEST_F(SettingsTest, ExportImageWritesThePictureOrReportsCancel) {
    QLabel label(QStringLiteral("scan"));
    label.resize(80, 30);
    const QString file = sandbox.path(QStringLiteral("shot.png"));
    EXPECT_EQ(export_image(&label, file), std::optional<QString>(file));
    // Reading the file back proves that a picture was written, and in the widget's own size.
    EXPECT_EQ(QImage(file).size(), QSize(80, 30));
    {
        FileDialogScript dialog{QString()};
        EXPECT_EQ(export_image(&label), std::nullopt);
        // The suggested name is made of two groups of six digits around a T. The pattern is
        // anchored at both ends, so no directory may stand before it while none is remembered.
        EXPECT_TRUE(dialog.records[0].initial_name.contains(
            QRegularExpression(QStringLiteral("^\\d{6}T\\d{6}\\.png$"))));
    }
    // A failed write throws, because an empty result already means that the user cancelled.
    EXPECT_THROW(export_image(&label, sandbox.path(QStringLiteral("no/such/dir/x.png"))),
                 std::runtime_error);
}

TEST(ProgBar, IsAModalDialogThatDoesNotResetAtTheMaximum) {
    QProgressDialog* bar = prog_bar(QStringLiteral("Uploading"), 10);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(bar->windowTitle(), QStringLiteral("juvtools"));
    EXPECT_EQ(bar->minimumSize(), QSize(400, 50));
    // A QProgressDialog resets and hides by default when it reaches its maximum; here the value
    // must stay at 10.
    bar->setValue(10);
    EXPECT_EQ(bar->value(), 10);
    // A QPointer becomes null when its object is deleted, so it can be asked safely where the
    // plain pointer would dangle.
    QPointer<QProgressDialog> watch(bar);
    bar->close();
    // Closing only schedules the deletion, and no event loop runs here to carry it out, so the
    // pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

}  // namespace

#include "test_juvui_helpers.moc"
