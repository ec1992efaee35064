// The launcher: command line, connection failures, the firmware-update-mode offer, window
// creation failures, and the main window run until it is closed. The test's own Qt application
// stands in for the one the launcher would create.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <vector>

#include "core/discovery/juvdiscover.h"
#include "core/link/juvdevice.h"
#include "gui/toolkit/juvui_testing.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/discoverui.h"
#include "kpx_app/kpx_app.h"
#include "settings_sandbox.h"
#include "sim/sim_driver.h"
#include "sim/sim_server.h"

using juvui::testing::MsgboxKind;
using juvui::testing::MsgboxRecorder;

namespace {

// The launcher's error boxes are expected to start with this markup, so a change of it there has
// to be repeated here.
const QString ERROR_PREFIX = QStringLiteral("<font color=red><b>ERROR:</b></font> ");

// argv as main() gets it.
class Argv {
public:
    // The pointers are taken in a second loop, once storage_ is complete, because its elements may
    // be moved while it still grows.
    explicit Argv(const QStringList& args) {
        for (const QString& a : args) storage_.push_back(a.toLocal8Bit());
        for (QByteArray& a : storage_) pointers_.push_back(a.data());
        // C and C++ guarantee that argv[argc] is null. argc() counts storage_ and so leaves this
        // entry out.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    // Owns the bytes that pointers_ refers to, so the object must live as long as anything uses
    // argv().
    std::vector<QByteArray> storage_;
    std::vector<char*> pointers_;
};

// A window that closes itself as soon as the event loop runs.
juvui::WindowType self_closing_window(int* created, std::shared_ptr<JUVDevice>* got) {
    // The create function keeps the two raw pointers, so the caller's counter and device variable
    // must outlive the returned type.
    juvui::WindowType type;
    type.name = QStringLiteral("TestWindow");
    type.create = [created, got](std::shared_ptr<JUVDevice> dev, const QVariantMap&) {
        ++*created;
        *got = dev;
        auto window = std::make_unique<QWidget>();
        // The timer can fire only once an event loop runs. With the window as its context, it is
        // dropped if the window is destroyed first.
        QTimer::singleShot(50, window.get(), &QWidget::close);
        return window;
    };
    return type;
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        // The operator closes the discoverer without choosing a device (a test that wants the
        // real dialog replaces this).
        juvui::discover_device = [](const juvui::DiscoverRequest&) { return nullptr; };
    }
    void TearDown() override {
        // Both hooks are global. Clearing them keeps one test's lambda, which may refer to that
        // test's local variables, from being called by the next.
        juvui::discover_device = nullptr;
        juvui::run_firmware_updater = nullptr;
        server->stop();
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server->port()); }
    // Runs the launcher as main() would and returns its exit status. The tests expect 0 for a
    // normal run, help or version, 1 when no window could be started, and 2 for a bad command
    // line. The Argv stays alive for the whole call, event loop included.
    int start(const QStringList& args, const juvui::WindowType& type) {
        Argv argv(QStringList{"kpx_app"} + args);
        juvui::LaunchOptions options;
        options.filter = "KPX";
        options.timeout = 3;
        return juvui::cmdline_start(argv.argc(), argv.argv(), type, options);
    }

    SettingsSandbox settings;
    MsgboxRecorder boxes;
    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    int created = 0;
    // Keeps the device the window was given, so a test can still inspect it after the window is
    // gone.
    std::shared_ptr<JUVDevice> got;
};

}  // namespace

TEST(CommandLine, AddressJuvAndQtArguments) {
    // The second argument says whether the window knows --juv. With true, the flag may stand
    // before or after the address.
    auto cl = juvui::parse_command_line({"--juv", "/dev/ttyUSB0", "-style", "fusion"}, true);
    EXPECT_TRUE(cl.juv);
    EXPECT_EQ(cl.address, QString("/dev/ttyUSB0"));
    EXPECT_EQ(cl.qt_args, (QStringList{"-style", "fusion"}));

    cl = juvui::parse_command_line({"COM3", "--juv"}, true);
    EXPECT_TRUE(cl.juv);
    EXPECT_EQ(cl.address, QString("COM3"));
    EXPECT_TRUE(cl.qt_args.isEmpty());

    cl = juvui::parse_command_line({"--juv", "COM3"}, false);  // a window without the flag
    EXPECT_FALSE(cl.address) << "an unknown option is never taken for an address";
    EXPECT_EQ(cl.error, "unknown option --juv");

    cl = juvui::parse_command_line({}, true);
    EXPECT_FALSE(cl.address);
    EXPECT_FALSE(cl.juv);

    // After the address only Qt's own options: "ADDRESS --bogus" opened the window.
    struct Case {
        QStringList args;
        QString error;  // empty: usable
    };
    // In the last case "offscreen" is accepted as the value of -platform, whereas a bare "extra"
    // after the address is an error.
    const Case cases[] = {
        {{"127.0.0.1:1", "--bogus"}, "unknown option --bogus"},
        {{"COM3", "-x"}, "unknown option -x"},
        {{"COM3", "extra"}, "unexpected argument extra"},
        {{"COM3", "-platform", "offscreen", "--reverse", "-style=fusion"}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        cl = juvui::parse_command_line(c.args, true);
        EXPECT_EQ(cl.error, c.error);
        // On an error the address is dropped even though one was given, so the caller has nothing
        // to connect to.
        EXPECT_EQ(cl.address.has_value(), c.error.isEmpty()) << "nothing is connected";
    }
}

TEST_F(Launcher, UnreachableAddressIsReportedThenTheDiscovererDecides) {
    // The stub from SetUp() returns no device, so the failed connection ends the start with status
    // 1.
    EXPECT_EQ(start({"127.0.0.1:1"}, self_closing_window(&created, &got)), 1);
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Critical);
    EXPECT_TRUE(
        boxes.records[0].text.startsWith(ERROR_PREFIX + "Failed to connect to 127.0.0.1:1:<br>"));
    EXPECT_EQ(created, 0);

    // A device chosen in the discoverer continues the start.
    juvui::DiscoverRequest asked;
    // Stands for an operator who picks a device, and keeps the request so that the filter and
    // timeout set in start() can be checked.
    juvui::discover_device = [&](const juvui::DiscoverRequest& r) {
        asked = r;
        return std::make_shared<JUVDevice>(address());
    };
    EXPECT_EQ(start({"127.0.0.1:1"}, self_closing_window(&created, &got)), 0);
    EXPECT_EQ(asked.filter, "KPX");
    EXPECT_EQ(asked.timeout, 3);
    EXPECT_EQ(created, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->connection(), address());
    EXPECT_EQ(QCoreApplication::organizationName(), "Juvitek");
    EXPECT_EQ(QCoreApplication::applicationName(), "TestWindow");
}

// "--help" was taken for a host name: an error box, then a network search.
TEST_F(Launcher, HelpVersionAndUnknownOptionsAnswerOnTheTerminal) {
    int searches = 0;
    juvui::discover_device = [&](const juvui::DiscoverRequest&) {
        ++searches;
        return nullptr;
    };
    struct Case {
        QStringList args;
        int status;
    };
    // Help wins even when an address follows. An unknown option gives status 2 whether it stands
    // before or after the address.
    const Case cases[] = {{{"--help"}, 0},
                          {{"--version"}, 0},
                          {{"-h", "COM3"}, 0},
                          {{"--hlep"}, 2},
                          {{"--bogus", "127.0.0.1:1"}, 2},
                          {{"127.0.0.1:1", "--bogus"}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        EXPECT_EQ(start(c.args, self_closing_window(&created, &got)), c.status);
    }
    EXPECT_EQ(created, 0);
    EXPECT_EQ(searches, 0);
    EXPECT_TRUE(boxes.records.isEmpty());
}

TEST_F(Launcher, WindowFlagsReachTheWindowAndAreNoAddress) {
    QVariantMap params;
    juvui::WindowType type = self_closing_window(&created, &got);
    // A copy of the original function is needed, since type.create is overwritten next and a
    // wrapper calling it through type would call itself.
    const auto create = type.create;
    type.create = [&params, create](std::shared_ptr<JUVDevice> dev, const QVariantMap& p) {
        params = p;
        return create(std::move(dev), p);
    };
    // This bypasses start(), whose options declare no window flags.
    Argv argv(QStringList{"kpx_app", "--datalog", address()});
    juvui::LaunchOptions options;
    options.flags = QStringList{"--datalog"};
    EXPECT_EQ(juvui::cmdline_start(argv.argc(), argv.argv(), type, options), 0);
    EXPECT_EQ(created, 1);
    // The parameter is named after the flag without its leading dashes.
    EXPECT_TRUE(params.value("datalog").toBool());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->connection(), address());
}

TEST_F(Launcher, WithoutAnAddressTheDiscovererOpensAndClosingItEndsWithStatusOne) {
    // Scans stay on loopback: no unit is there, the sweep finds nothing.
    DiscoveryEnvironment env;
    env.local_addresses = QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
    env.broadcast_address = QHostAddress(QStringLiteral("127.255.255.255"));
    env.bind_address = QHostAddress(QStringLiteral("127.0.0.1"));
    env.broadcast_port = server->port();
    env.probe_port = server->port();
    env.broadcast_window = 0.05;
    // An empty list keeps the search away from the serial ports of the machine running the test.
    env.list_ports = [] { return QList<SerialPortEntry>(); };
    set_default_discovery_environment(env);
    // Removes the stub from SetUp(), so that the real dialog opens.
    juvui::discover_device = nullptr;
    bool saw_dialog = false;
    QTimer closer;
    // start() does not return while the dialog is open, so the dialog has to be closed from a
    // timer that fires inside its event loop. The timer repeats because the dialog may not be
    // visible at the first tick.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<JUVDiscoverer*>(w); dialog && dialog->isVisible()) {
                saw_dialog = true;
                dialog->reject();
            }
    });
    closer.start(50);
    EXPECT_EQ(start({}, self_closing_window(&created, &got)), 1);
    // The environment is global, so it is put back before the checks and later tests do not
    // inherit it.
    set_default_discovery_environment(std::nullopt);
    EXPECT_TRUE(saw_dialog);
    EXPECT_EQ(created, 0);
}

TEST_F(Launcher, DeviceInUpdateModeIsOfferedTheUpdaterAndStopsTheStart) {
    driver->set_fault(sim::Fault::FirmwareUpdate);
    int updater_runs = 0;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice>, QWidget*) { ++updater_runs; };
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        // The recorder is shared by both rounds, so it is emptied to let the indices below start
        // at 0 again.
        boxes.records.clear();
        boxes.answer = answer;
        EXPECT_EQ(start({address()}, self_closing_window(&created, &got)), 1);
        ASSERT_EQ(boxes.records.size(), 2);
        EXPECT_EQ(boxes.records[0].kind, MsgboxKind::Question);
        EXPECT_EQ(boxes.records[0].title, "Firmware update?");
        EXPECT_EQ(boxes.records[0].text,
                  "Device is in <b>firmware update mode</b>.<p>Launch firmware update tool?");
        EXPECT_EQ(boxes.records[1].text,
                  ERROR_PREFIX +
                      "Device must be rebooted out of firmware update mode to access "
                      "application functionality");
    }
    // The counter runs across both rounds, and either answer ends the start with status 1.
    EXPECT_EQ(updater_runs, 1) << "only the Yes runs the updater";
    EXPECT_EQ(created, 0);
}

TEST_F(Launcher, WavemeterInUpdateModeIsNotOffered) {
    driver->set_fault(sim::Fault::FirmwareUpdate);
    // The fault is the same as in the test before. Only the identity differs, and with this one
    // the window opens without any question.
    driver->set_info("DXL", "DXL-WM-R1", "Sim Wavemeter", "DXL00007");
    EXPECT_EQ(start({address()}, self_closing_window(&created, &got)), 0);
    EXPECT_TRUE(boxes.records.isEmpty());
    EXPECT_EQ(created, 1);
}

TEST_F(Launcher, NoDeviceForTheMainWindowFailsToInitialise) {
    // The address "-" gets as far as creating the window without a device. That creation fails,
    // and its reason appears in the error box.
    EXPECT_EQ(start({"-"}, kpx_window_type()), 1);
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_EQ(boxes.records[0].text,
              ERROR_PREFIX + "Failed to initialise application:<br>Not connected");
}

TEST_F(Launcher, MainWindowRunsUntilClosed) {
    bool juv = false;
    bool reported = false;
    // Once the window shows a report, close it as the operator would.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<KPXApp*>(w);
            // The timer ticks every 20 ms. The "watched" property makes sure a window is connected
            // only once, not again at each tick.
            if (!window || !window->isVisible() || window->property("watched").toBool()) continue;
            window->setProperty("watched", true);
            juv = window->juv;
            // With the window as context object, the connection ends with it, so the captured
            // pointer cannot be used after the window is destroyed.
            QObject::connect(window, &KPXApp::report_shown, window, [window, &reported] {
                reported = true;
                window->close();
            });
        }
    });
    watcher.start(20);
    // No wavemeter: left to the default, internal mode would open the discoverer for one and
    // wait there for an operator.
    EXPECT_EQ(start({"--juv", address()}, kpx_window_type([] { return std::shared_ptr<JUVDevice>(); })), 0);
    EXPECT_TRUE(juv);
    // Status 0 alone would not tell that the window worked; this shows that a report was displayed
    // before it was closed.
    EXPECT_TRUE(reported);
    EXPECT_EQ(QCoreApplication::applicationName(), "KPXApp");
    EXPECT_TRUE(boxes.records.isEmpty());
}
