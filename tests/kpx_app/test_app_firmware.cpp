// The firmware update path of the control application end to end: a driver with old firmware
// gets the error box and the real updater, which installs the package, and the program then
// ends with status 0; Help -> "Firmware update" pauses the poller while the updater runs.
#include <QApplication>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QProgressDialog>
#include <QTimer>
#include <set>

#include "app_fixture.h"
#include "gui/controls/editbox.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/firmwareui.h"
#include "gui/windows/firmwareui_entry.h"
#include "upload_fixture.h"
#include "zip_maker.h"

namespace {

// Searches only the last menu of the menu bar. Ampersands are stripped from each action's text
// first, because Qt keeps the mnemonic marker in it, so callers pass the plain label. The result
// is null when no label matches exactly.
QAction* help_action(KPXApp* app, const QString& text) {
    for (QAction* a : app->menuBar()->actions().last()->menu()->actions())
        if (QString(a->text()).remove(QLatin1Char('&')) == text) return a;
    return nullptr;
}

// Matches a substring of the text of any recorded box, whatever its kind, title or position, so a
// test can look for one message among several.
bool box_shown(const juvui::testing::MsgboxRecorder& r, const QString& part) {
    for (const auto& rec : r.records)
        if (rec.text.contains(part)) return true;
    return false;
}

TEST_F(AppFixture, OldFirmwareIsUpdatedThroughTheRealUpdaterAndTheProgramEnds) {
    driver->set_flash_timing({0.005, 0.0, 0.2});
    // Set before connect_device(), so the window meets the old version from its first query on.
    driver->set_firmware_version("1.4.2");
    QTemporaryDir dir;
    const QString pkg = dir.filePath("kpx.zip");
    // The UC image carries 1.4.3, the version the error box asks for and the one the driver must
    // report at the end.
    fwtest::write_zip(pkg, {{"zip.cfg", "[Device]\nid=KPXD\n[Rev0]\nUC=main.1.4.3.bin\nDISP=d.1.0.0.bin\n"},
                            {"main.1.4.3.bin", fwtest::image(50000, "1.4.3")},
                            {"d.1.0.0.bin", fwtest::image(1000, "1.0.0")}});
    juvui::run_firmware_updater = nullptr;
    boxes.answer = QMessageBox::Yes;
    bool updated = false;
    QTimer driver_of_updater;
    // The updater runs inside the KPXApp constructor, which does not return to the test meanwhile.
    // A timer firing in the updater's event loop is therefore the way to operate its window.
    QObject::connect(&driver_of_updater, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* ui = qobject_cast<FirmwareUI*>(w);
            // Act once the window is built and its first query has filled the last row.
            if (!ui || !ui->isVisible() || updated || ui->entries().isEmpty() ||
                ui->entries().last()->dev_ver->text().isEmpty())
                continue;
            // Flag and timer are both settled before the upload, since events handled during it
            // could otherwise start a second one from here.
            updated = true;
            driver_of_updater.stop();
            ui->openPackage(pkg);
            ui->uploadAll();
            ui->close();
        }
    });
    driver_of_updater.start(50);
    device = connect_device();
    try {
        // The constructor must throw AppExit once the updater has closed; reaching the next line
        // means the program went on with a window.
        KPXApp window(device, false);
        ADD_FAILURE() << "the window opened";
    } catch (const juvui::AppExit& e) {
        EXPECT_EQ(e.status, 0);
    }
    // Without this, an exit that never went through the updater's window would satisfy the status
    // check alone.
    EXPECT_TRUE(updated);
    EXPECT_TRUE(box_shown(boxes, "Unsupported firmware version; Please click OK and update to v1.4.3"));
    EXPECT_EQ(driver->component_version("UC"), "1.4.3");
}

TEST_F(AppFixture, HelpFirmwareUpdatePausesThePoller) {
    open();
    // Starts at -1 so that a replacement updater that never ran cannot pass for a measured count
    // of 0.
    int status_during = -1;
    int runs = 0;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice> d, QWidget* parent) {
        ++runs;
        EXPECT_EQ(d, device);
        EXPECT_EQ(parent, app.get());
        driver->clear_received();
        // qWait keeps the event loop turning, so a poller still running could send. At about four
        // reports a second, 800 ms would show some three status queries.
        QTest::qWait(800);
        status_during = count_received("SLAVE,STATUS");
    };
    QAction* action = help_action(app.get(), "Firmware update");
    ASSERT_NE(action, nullptr);
    // The spy exists before the trigger, so an end signalled during trigger() is counted too.
    QSignalSpy ended(app.get(), &KPXApp::firmware_update_ended);
    action->trigger();
    ASSERT_TRUE(wait_for([&] { return ended.count() == 1; }));
    // The replacement captures this test's locals by reference and must not outlive them.
    juvui::run_firmware_updater = nullptr;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(status_during, 0) << "no status query while the updater has the driver";
    EXPECT_TRUE(wait_reports(2)) << "reports resume";
}

TEST_F(AppFixture, HelpFirmwareUpdateRefusesVeryOldFirmware) {
    open();
    // Changed only after open(), so the window starts normally and the refusal has to come from a
    // version check made when the menu item is used.
    driver->set_firmware_version("0.9.0");
    int runs = 0;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice>, QWidget*) { ++runs; };
    help_action(app.get(), "Firmware update")->trigger();
    ASSERT_TRUE(wait_for([&] { return box_shown(boxes, "Firmware version 0.x no longer supported."); }));
    juvui::run_firmware_updater = nullptr;
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(wait_reports(1)) << "the poller never stopped";
}

// What the poll and the periodic queries send: none of it may reach the driver while the
// updater has the link.
bool periodic(const std::string& line) {
    static const std::set<std::string> polled = {
        "SLAVE,STATUS", "TEMP",         "TEC,ONOFF",    "CURRENT,ONOFF", "ISET",    "TSET",
        "RAMP,SPAN",    "CURRENT,BIAS", "SLAVE,THRESH", "CURRENT,MOD",   "TEC,TEMP", "SLAVE,SCAN",
        "version",      "SLAVE,EDGEPOS", "SLAVE,INITIAL"};
    // Fixed commands must match whole lines, so "TEC,ONOFF" counts but the action "TEC,ON" does
    // not. The backlog query is matched by its beginning, which allows for text after it.
    return polled.count(line) || line.rfind("LOG,BACKLOG", 0) == 0;
}

// Help -> "Firmware update" with the real updater on a transfer of several seconds: the
// updater acts on its window once its first query is in, and the commands the driver received
// up to the updater's end are kept.
class HelpUpdate : public AppFixture {
protected:
    // Fills acted, uploaded and during for the caller to check. A failed ASSERT in here leaves
    // only this function or its lambda, so the test body still goes on to its own expectations.
    void run(bool abort_half_way) {
        driver->set_flash_timing({0.005, 0.004, 0.2});  // about 4 s of transfer for 1 MiB
        QTemporaryDir dir;
        const QString pkg = dir.filePath("kpx.zip");
        fwtest::write_zip(pkg, {{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                {"main.1.5.0.bin", fwtest::image(1 << 20, "1.5.0")},
                                {"d.1.0.0.bin", fwtest::image(2000, "1.0.0")}});
        open();
        juvui::run_firmware_updater = nullptr;  // the real updater
        boxes.answer = QMessageBox::Yes;
        QTimer closer;  // closes the progress window half-way: the operator's abort
        QObject::connect(&closer, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* p = qobject_cast<QProgressDialog*>(w);
                // The label check keeps the timer off progress windows of other phases. With a
                // maximum of 100 it acts from 51 on; half of a 4 s transfer leaves about 2 s of 20
                // ms ticks to catch that.
                if (p && p->isVisible() && p->labelText().contains("Uploading data") &&
                    p->value() > p->maximum() / 2) {
                    closer.stop();
                    p->close();
                }
            }
        });
        QTimer updater;
        QObject::connect(&updater, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* ui = qobject_cast<FirmwareUI*>(w);
                if (!ui || !ui->isVisible() || acted || ui->entries().isEmpty() ||
                    ui->entries().last()->dev_ver->text().isEmpty())
                    continue;
                acted = true;
                updater.stop();
                // Cleared here and copied right after doUpload(), before the window closes, so the
                // record holds neither earlier polling nor the polling that resumes afterwards.
                driver->clear_received();
                ASSERT_TRUE(ui->openPackage(pkg));
                if (abort_half_way) closer.start(20);
                // Uploads UC alone, though the package also holds a DISP image. Events must be
                // handled during this call, or the closer timer could not fire.
                uploaded = ui->doUpload("UC");
                during = driver->received();
                ui->close();
            }
        });
        updater.start(50);
        QSignalSpy ended(app.get(), &KPXApp::firmware_update_ended);
        help_action(app.get(), "Firmware update")->trigger();
        ASSERT_TRUE(wait_for([&] { return ended.count() == 1; }, 60000));
        ASSERT_TRUE(acted);
    }

    // The commands from FLASH on that the poll or the queries sent.
    std::vector<std::string> intruders() const {
        std::vector<std::string> out;
        bool flashing = false;
        for (const auto& line : during) {
            // Stays true from the first FLASH line on. For "TEMP", "FLASH,x", "ISET" only "ISET"
            // is returned; queries ahead of the transfer are accepted.
            flashing = flashing || line.rfind("FLASH,", 0) == 0;
            if (flashing && periodic(line)) out.push_back(line);
        }
        return out;
    }
    // An empty intruders() also results when no FLASH line was sent at all, so the tests check
    // this beside it.
    bool flash_sent() const {
        for (const auto& line : during)
            if (line.rfind("FLASH,", 0) == 0) return true;
        return false;
    }

    bool acted = false;
    bool uploaded = false;
    std::vector<std::string> during;
};

TEST_F(HelpUpdate, LongUploadHasTheLinkToItselfAndSucceeds) {
    run(false);
    EXPECT_TRUE(uploaded);
    EXPECT_TRUE(flash_sent());
    EXPECT_EQ(intruders(), std::vector<std::string>{});
    // Asks the simulated driver itself, so success does not rest on doUpload()'s return value
    // alone.
    EXPECT_EQ(driver->component_version("UC"), "1.5.0");
    EXPECT_TRUE(wait_reports(2)) << "polling resumes once the updater has ended";
}

TEST_F(HelpUpdate, ConfirmedAbortSendsNothingElseAndSaysTheComponentIsEmpty) {
    run(true);
    EXPECT_FALSE(uploaded);
    EXPECT_TRUE(flash_sent());
    EXPECT_EQ(intruders(), std::vector<std::string>{});
    bool reset = false;
    // Looks only at commands received up to doUpload()'s return, and only for the exact line
    // "RESET".
    for (const auto& line : during) reset = reset || line == "RESET";
    EXPECT_FALSE(reset);
    bool confirmed = false;
    // Compares the title, which box_shown() does not look at.
    for (const auto& rec : boxes.records) confirmed = confirmed || rec.title == "Confirm abort";
    EXPECT_TRUE(confirmed) << "the operator was asked";
    EXPECT_TRUE(box_shown(boxes, "holds no valid firmware"));
    EXPECT_TRUE(wait_reports(2)) << "the link was resynchronised and polling resumes";
}

}  // namespace
