// The firmware updater window on Qt's offscreen platform against the simulated unit: its rows
// and colour codes, Update all, a refused package, a failed and an aborted upload, the change
// log, an unsupported device, and the start-up offer for a unit in firmware update mode.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "core/firmware/firmware_package.h"
#include "gui/controls/editbox.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_testing.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/firmwareui.h"
#include "gui/windows/firmwareui_entry.h"
#include "settings_sandbox.h"
#include "upload_fixture.h"
#include "zip_maker.h"

using namespace fwtest;
using juvui::testing::MsgboxRecorder;

namespace {

QColor base(EditBox* b) { return b->palette().color(QPalette::Base); }

bool shown(const MsgboxRecorder& r, const QString& part) {
    for (const auto& rec : r.records)
        if (rec.text.contains(part) || rec.title.contains(part)) return true;
    return false;
}

// Acts once on the first visible top-level widget that `pick` accepts.
class WhenShown : public QObject {
public:
    WhenShown(std::function<bool(QWidget*)> pick, std::function<void(QWidget*)> act)
        : pick_(std::move(pick)), act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && pick_(w)) {
                    timer_.stop();
                    ++done;
                    act_(w);
                    return;
                }
            }
        });
        timer_.start(20);
    }
    int done = 0;

private:
    std::function<bool(QWidget*)> pick_;
    std::function<void(QWidget*)> act_;
    QTimer timer_;
};

class Updater : public ::testing::Test {
protected:
    void SetUp() override { dev = std::make_shared<JUVDevice>(unit.address, std::nullopt, 2.0); }
    QString package(const Entries& entries) {
        const QString path = dir.filePath(QStringLiteral("pkg%1.zip").arg(++count));
        write_zip(path, entries);
        return path;
    }
    QString newer_uc_package() {
        return package({{"zip.cfg", "[Device]\nid=KPXD\n[Rev0]\nUC=main.1.5.0.bin\nDISP=disp.1.0.0.bin\n"},
                        {"main.1.5.0.bin", image(60000, "1.5.0")},
                        {"disp.1.0.0.bin", image(3000, "1.0.0")}});
    }
    SettingsSandbox settings;
    SimUnit unit;
    std::shared_ptr<JUVDevice> dev;
    QTemporaryDir dir;
    int count = 0;
};

TEST_F(Updater, ShowsBothSidesWithColourCodesAndUpdatesAll) {
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.supported());
    EXPECT_EQ(ui.type_box->text(), "KPX");
    EXPECT_EQ(ui.model_box->text(), "KPXD-R3");
    EXPECT_EQ(ui.serial_box->text(), "KPX00042");
    ASSERT_EQ(ui.entries().size(), 2);
    EXPECT_FALSE(ui.entry("UC")->upload_button->isEnabled());
    EXPECT_FALSE(ui.update_all_button->isEnabled());
    EXPECT_EQ(ui.entry("UC")->dev_ver->text(), "1.4.3");

    const QString path = newer_uc_package();
    ASSERT_TRUE(ui.openPackage(path));
    EXPECT_TRUE(ui.entry("UC")->upload_button->isEnabled());
    EXPECT_EQ(ui.path_box->text(), path);
    EXPECT_EQ(QSettings().value("FW-KPX").toString(), dir.path());
    FirmwareEntry* uc = ui.entry("UC");
    FirmwareEntry* disp = ui.entry("DISP");
    EXPECT_EQ(uc->pkg_ver->text(), "1.5.0");
    EXPECT_EQ(base(uc->pkg_ver), QColor("yellow"));
    EXPECT_EQ(base(uc->dev_ver), QColor("yellow"));
    EXPECT_EQ(base(disp->pkg_crc), QColor(COLOR_BAD));  // same version, other image
    EXPECT_EQ(base(disp->pkg_ver), QColor("white"));

    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_TRUE(ui.uploadAll());
    EXPECT_TRUE(shown(yes, "&nbsp;&nbsp;UC, DISP</font>"));
    EXPECT_EQ(unit.driver->component_version("UC"), "1.5.0");
    EXPECT_EQ(uc->dev_ver->text(), "1.5.0");
    EXPECT_EQ(base(uc->dev_crc), QColor(COLOR_GOOD));
    EXPECT_EQ(base(disp->dev_crc), QColor(COLOR_GOOD));
    EXPECT_EQ(unit.count_received("RESET"), 2);

    // Nothing left to do.
    MsgboxRecorder again(QMessageBox::Yes);
    EXPECT_FALSE(ui.uploadAll());
    EXPECT_TRUE(shown(again, "No components require updating"));
}

TEST_F(Updater, UpdateModeKeepsTheUpdateModeImageOutOfReach) {
    unit.driver->set_component_version("IAP", "1.0.0");
    unit.driver->set_update_mode(true);
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.facts().iap);
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nIAP=iap.2.0.0.bin\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"iap.2.0.0.bin", image(2000, "2.0.0")},
                                        {"main.1.5.0.bin", image(2000, "1.5.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    EXPECT_FALSE(ui.entry("IAP")->upload_button->isEnabled());
    EXPECT_TRUE(ui.entry("UC")->upload_button->isEnabled());
    MsgboxRecorder no(QMessageBox::No);
    EXPECT_FALSE(ui.uploadAll());
    EXPECT_TRUE(shown(no, "&nbsp;&nbsp;UC, DISP</font>"));
}

TEST_F(Updater, PackageThatDoesNotFitKeepsTheFirst) {
    FirmwareUI ui(dev);
    const QString good = newer_uc_package();
    ASSERT_TRUE(ui.openPackage(good));
    MsgboxRecorder ok;
    EXPECT_FALSE(ui.openPackage(package({{"zip.cfg", "[Device]\nid=SQB\n[Rev0]\nUC=u.bin\n"}, {"u.bin", "U"}})));
    EXPECT_TRUE(shown(ok, "Failed to open firmware package<br>Package not compatible with this device"));
    EXPECT_EQ(ui.path_box->text(), good);
    EXPECT_EQ(ui.entry("UC")->pkg_ver->text(), "1.5.0");
    ASSERT_TRUE(ui.package());
    EXPECT_EQ(ui.package()->getData("UC").size(), 60000);
}

TEST_F(Updater, FailedUploadIsShownAndTheUnitQueriedAgain) {
    unit.driver->set_flash_fault(sim::FlashFault::CrcMismatch);
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.openPackage(newer_uc_package()));
    unit.driver->clear_received();
    MsgboxRecorder ok;
    EXPECT_FALSE(ui.doUpload("UC"));
    EXPECT_TRUE(shown(ok, "Failed to upload FLASH data."));
    EXPECT_TRUE(shown(ok, "Checksum does not match"));
    EXPECT_EQ(unit.count_received("RESET"), 0);
    EXPECT_GE(unit.count_received("INFO"), 1);  // queried again
    EXPECT_TRUE(ui.package());                  // the package stays open for a retry
}

TEST_F(Updater, OlderPackageAsksBeforeUploading) {
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.0.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.0.0.bin", image(2000, "1.0.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    EXPECT_EQ(base(ui.entry("UC")->pkg_ver), QColor("magenta"));
    MsgboxRecorder no(QMessageBox::No);
    unit.driver->clear_received();
    ui.entry("UC")->upload_button->click();
    EXPECT_TRUE(shown(no, "<b>Warning:</b> Package version is older than current version; upload anyway?"));
    EXPECT_EQ(unit.count_received("FLASH"), 0);
}

TEST_F(Updater, ClosingTheProgressWindowAsksAndAbortsTheUpload) {
    unit.driver->set_flash_timing({0.005, 0.004, 0.2});  // about 4 s of transfer for 1 MiB
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.5.0.bin", image(1 << 20, "1.5.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    WhenShown closer(
        [](QWidget* w) {
            auto* p = qobject_cast<QProgressDialog*>(w);
            return p && p->windowTitle() == "Flash progress" && p->labelText().contains("Uploading data") &&
                   p->value() > 0;
        },
        [](QWidget* w) { w->close(); });
    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_FALSE(ui.doUpload("UC"));
    EXPECT_EQ(closer.done, 1);
    EXPECT_TRUE(shown(yes, "Confirm abort"));
    EXPECT_TRUE(shown(yes, "Upload aborted"));
    EXPECT_EQ(unit.count_received("RESET"), 0);
    EXPECT_EQ(unit.driver->component_version("UC"), "1.4.3");
    EXPECT_TRUE(dev->ask("INFO").text().startsWith("KPX"));  // the link is usable
}

TEST_F(Updater, ChangelogShownOrExplained) {
    FirmwareUI ui(dev);
    MsgboxRecorder ok;
    EXPECT_FALSE(ui.showChanges());
    EXPECT_TRUE(shown(ok, "No log present"));
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.5.0.bin", "U"}, {"d.1.0.0.bin", "D"}, {"CHANGES.txt", "1.5.0: quicker\n"}})));
    QString seen;
    WhenShown closer([](QWidget* w) { return qobject_cast<ChangesDialog*>(w) != nullptr; },
                     [&](QWidget* w) {
                         seen = w->windowTitle();
                         w->close();
                     });
    EXPECT_TRUE(ui.showChanges());
    EXPECT_TRUE(seen.startsWith("Firmware changelog"));
}

TEST_F(Updater, DeviceWithoutRevisionIsNotSupported) {
    unit.driver->set_info("KPX", "KPXD", "Sim Driver", "KPX00042");
    MsgboxRecorder ok;
    FirmwareUI ui(dev);
    EXPECT_FALSE(ui.supported());
    EXPECT_TRUE(shown(ok, "Device not compatible with this application<br>Please check the device manual"));
}

TEST_F(Updater, StartUpOffersTheUpdaterToAUnitInUpdateMode) {
    unit.driver->set_update_mode(true);
    juvui::run_firmware_updater = nullptr;
    // Closes the window once it is built and its first query has filled the last row.
    WhenShown closer(
        [](QWidget* w) {
            auto* ui = qobject_cast<FirmwareUI*>(w);
            return ui && !ui->entries().isEmpty() && !ui->entries().last()->dev_ver->text().isEmpty();
        },
        [](QWidget* w) { w->close(); });
    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_TRUE(offer_IAP_FWUPD(dev, nullptr));  // closed without an update: still in update mode
    EXPECT_EQ(closer.done, 1);
    EXPECT_TRUE(shown(yes, "Device is in <b>firmware update mode</b>"));
}

}  // namespace
