// The firmware update path of the control application end to end: a driver with old firmware
// gets the error box and the real updater, which installs the package, and the program then
// ends with status 0; Help -> "Firmware update" pauses the poller while the updater runs.
#include <QApplication>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTimer>

#include "app_fixture.h"
#include "gui/controls/editbox.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/firmwareui.h"
#include "gui/windows/firmwareui_entry.h"
#include "upload_fixture.h"
#include "zip_maker.h"

namespace {

QAction* help_action(KPXApp* app, const QString& text) {
    for (QAction* a : app->menuBar()->actions().last()->menu()->actions())
        if (a->text() == text) return a;
    return nullptr;
}

bool box_shown(const juvui::testing::MsgboxRecorder& r, const QString& part) {
    for (const auto& rec : r.records)
        if (rec.text.contains(part)) return true;
    return false;
}

TEST_F(AppFixture, OldFirmwareIsUpdatedThroughTheRealUpdaterAndTheProgramEnds) {
    driver->set_flash_timing({0.005, 0.0, 0.2});
    driver->set_firmware_version("1.4.2");
    QTemporaryDir dir;
    const QString pkg = dir.filePath("kpx.zip");
    fwtest::write_zip(pkg, {{"zip.cfg", "[Device]\nid=KPXD\n[Rev0]\nUC=main.1.4.3.bin\nDISP=d.1.0.0.bin\n"},
                            {"main.1.4.3.bin", fwtest::image(50000, "1.4.3")},
                            {"d.1.0.0.bin", fwtest::image(1000, "1.0.0")}});
    juvui::run_firmware_updater = nullptr;
    boxes.answer = QMessageBox::Yes;
    bool updated = false;
    QTimer driver_of_updater;
    QObject::connect(&driver_of_updater, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* ui = qobject_cast<FirmwareUI*>(w);
            // Act once the window is built and its first query has filled the last row.
            if (!ui || !ui->isVisible() || updated || ui->entries().isEmpty() ||
                ui->entries().last()->dev_ver->text().isEmpty())
                continue;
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
        KPXApp window(device, false);
        ADD_FAILURE() << "the window opened";
    } catch (const juvui::AppExit& e) {
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_TRUE(updated);
    EXPECT_TRUE(box_shown(boxes, "Unsupported firmware version; Please click OK and update to v1.4.3"));
    EXPECT_EQ(driver->component_version("UC"), "1.4.3");
}

TEST_F(AppFixture, HelpFirmwareUpdatePausesThePoller) {
    open();
    int status_during = -1;
    int runs = 0;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice> d, QWidget* parent) {
        ++runs;
        EXPECT_EQ(d, device);
        EXPECT_EQ(parent, app.get());
        driver->clear_received();
        QTest::qWait(800);
        status_during = count_received("SLAVE,STATUS");
    };
    QAction* action = help_action(app.get(), "Firmware update");
    ASSERT_NE(action, nullptr);
    action->trigger();
    juvui::run_firmware_updater = nullptr;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(status_during, 0) << "no status query while the updater has the driver";
    EXPECT_TRUE(wait_reports(2)) << "reports resume";
}

TEST_F(AppFixture, HelpFirmwareUpdateRefusesVeryOldFirmware) {
    open();
    driver->set_firmware_version("0.9.0");
    int runs = 0;
    juvui::run_firmware_updater = [&](std::shared_ptr<JUVDevice>, QWidget*) { ++runs; };
    help_action(app.get(), "Firmware update")->trigger();
    juvui::run_firmware_updater = nullptr;
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(box_shown(boxes, "Firmware version 0.x no longer supported."));
    EXPECT_TRUE(wait_reports(1)) << "the poller never stopped";
}

}  // namespace
