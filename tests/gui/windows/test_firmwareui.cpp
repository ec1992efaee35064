// The firmware updater window on Qt's offscreen platform against the simulated unit: its rows
// and colour codes, Update all, a refused package, a failed and an aborted upload, the change
// log, an unsupported device, and the start-up offer for a unit in firmware update mode.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <set>

#include "core/firmware/firmware_package.h"
#include "gui/controls/editbox.h"
#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_testing.h"
#include "gui/toolkit/utils.h"
#include "gui/windows/firmwareui.h"
#include "gui/windows/firmwareui_entry.h"
#include "gui/windows/flash_progress.h"
#include "http_server.h"
#include "settings_sandbox.h"
#include "upload_fixture.h"
#include "zip_maker.h"

using namespace fwtest;
using juvui::testing::MsgboxRecorder;

namespace {

// Drives the firmware updater window through its widgets and methods while a simulated unit
// answers on the link, then compares cell texts and colours, message boxes and the commands the
// unit received. Calls such as doUpload return when the work is over, so helpers on short timers
// must be set up beforehand and act from the event loop that runs meanwhile. The fixture tests
// mostly answer boxes through MsgboxRecorder; the later tests click real boxes through
// ModalAnswerer. Driver faults, timing and versions are set before the window reads them, and the
// command log is cleared just before the action whose commands are counted.
QColor base(EditBox* b) { return b->palette().color(QPalette::Base); }

// Plain substring search, so markup counts: a part that covers a tag must spell it as the box
// does, as in "UC, DISP</font>". The title is searched too, which lets "Confirm abort" be found
// the same way as body text.
bool shown(const MsgboxRecorder& r, const QString& part) {
    for (const auto& rec : r.records)
        if (rec.text.contains(part) || rec.title.contains(part)) return true;
    return false;
}

// Acts once on the first visible top-level widget that `pick` accepts.
class WhenShown : public QObject {
public:
    // Polls every 20 ms, and ticks arrive only while an event loop runs. Create the object before
    // the blocking call whose window it should act on.
    WhenShown(std::function<bool(QWidget*)> pick, std::function<void(QWidget*)> act)
        : pick_(std::move(pick)), act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && pick_(w)) {
                    // Stopped before act_ because the action may run a nested event loop, for
                    // example through a question on closing; a timer still running would act a
                    // second time there.
                    timer_.stop();
                    ++done;
                    act_(w);
                    // topLevelWidgets() returned a snapshot, and act_ may have destroyed widgets
                    // in it, so the walk ends here instead of going on over stale pointers.
                    return;
                }
            }
        });
        timer_.start(20);
    }
    // Ends at 0 or 1, as the timer is not restarted. Tests check for 1 to prove that the window
    // really appeared.
    int done = 0;

private:
    std::function<bool(QWidget*)> pick_;
    std::function<void(QWidget*)> act_;
    QTimer timer_;
};

// Members are built in the order settings, unit, dev, dir and destroyed in reverse, so the sandbox
// is in place before anything else and the device is released before the unit it talks to.
class Updater : public ::testing::Test {
protected:
    // The address comes from the unit, which is complete by now. Tests may still change the driver
    // afterwards, since FirmwareUI queries the unit when it is built.
    void SetUp() override { dev = std::make_shared<JUVDevice>(unit.address, std::nullopt, 2.0); }
    // The counter goes up before use, giving pkg1.zip, pkg2.zip and so on. A second package in one
    // test therefore leaves the first file alone, which the refused-package test needs when it
    // compares paths.
    QString package(const Entries& entries) {
        const QString path = dir.filePath(QStringLiteral("pkg%1.zip").arg(++count));
        write_zip(path, entries);
        return path;
    }
    // Holds both kinds of difference from the simulated unit: UC 1.5.0 is newer than its 1.4.3,
    // while DISP has the same version 1.0.0 but another image, so only the checksum differs.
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
    // Without a package there is nothing to send, so the buttons start disabled, although the
    // device side of the rows is already filled from the unit.
    EXPECT_FALSE(ui.entry("UC")->upload_button->isEnabled());
    EXPECT_FALSE(ui.update_all_button->isEnabled());
    EXPECT_EQ(ui.entry("UC")->dev_ver->text(), "1.4.3");

    const QString path = newer_uc_package();
    ASSERT_TRUE(ui.openPackage(path));
    EXPECT_TRUE(ui.entry("UC")->upload_button->isEnabled());
    EXPECT_EQ(ui.path_box->text(), path);
    // The folder is remembered, not the file, under "FW-" followed by the type shown in the type
    // box, here KPX.
    EXPECT_EQ(QSettings().value("FW-KPX").toString(), dir.path());
    FirmwareEntry* uc = ui.entry("UC");
    FirmwareEntry* disp = ui.entry("DISP");
    EXPECT_EQ(uc->pkg_ver->text(), "1.5.0");
    // Yellow on both sides marks a package version above the unit's, 1.5.0 against 1.4.3. An older
    // package gives magenta instead, see OlderPackageAsksBeforeUploading.
    EXPECT_EQ(base(uc->pkg_ver), QColor("yellow"));
    EXPECT_EQ(base(uc->dev_ver), QColor("yellow"));
    EXPECT_EQ(base(disp->pkg_crc), QColor(COLOR_BAD));  // same version, other image
    EXPECT_EQ(base(disp->pkg_ver), QColor("white"));

    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_TRUE(ui.uploadAll());
    // DISP is in the question although its version is unchanged: the differing checksum is enough
    // to make it part of the update.
    EXPECT_TRUE(shown(yes, "&nbsp;&nbsp;UC, DISP</font>"));
    // Asks the driver itself, so this proves what the unit holds; the next check proves that the
    // row was read again afterwards.
    EXPECT_EQ(unit.driver->component_version("UC"), "1.5.0");
    EXPECT_EQ(uc->dev_ver->text(), "1.5.0");
    EXPECT_EQ(base(uc->dev_crc), QColor(COLOR_GOOD));
    EXPECT_EQ(base(disp->dev_crc), QColor(COLOR_GOOD));
    // One restart for each uploaded component, so UC and DISP give 2.
    EXPECT_EQ(unit.count_received("RESET"), 2);
    EXPECT_TRUE(shown(yes, "Update complete: UC 1.5.0, DISP 1.0.0"));

    // Nothing left to do.
    MsgboxRecorder again(QMessageBox::Yes);
    // Versions and checksums now agree on both sides, so false here means that nothing was sent,
    // not that an upload failed.
    EXPECT_FALSE(ui.uploadAll());
    EXPECT_TRUE(shown(again, "No components require updating"));
}

TEST_F(Updater, UpdateModeKeepsTheUpdateModeImageOutOfReach) {
    // Version and mode are set before the window is built, because its first query decides the
    // rows and facts().iap.
    unit.driver->set_component_version("IAP", "1.0.0");
    unit.driver->set_update_mode(true);
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.facts().iap);
    // Each component gets an image, and IAP 2.0.0 is newer than the unit's 1.0.0. Its disabled
    // button below therefore comes from the update mode and not from a lack of something to
    // install.
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nIAP=iap.2.0.0.bin\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"iap.2.0.0.bin", image(2000, "2.0.0")},
                                        {"main.1.5.0.bin", image(2000, "1.5.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    EXPECT_FALSE(ui.entry("IAP")->upload_button->isEnabled());
    EXPECT_TRUE(ui.entry("UC")->upload_button->isEnabled());
    // Answering No lets the test read the question without flashing. The expected list begins with
    // UC right after the blanks, so IAP at its head would fail the check.
    MsgboxRecorder no(QMessageBox::No);
    EXPECT_FALSE(ui.uploadAll());
    EXPECT_TRUE(shown(no, "&nbsp;&nbsp;UC, DISP</font>"));
}

TEST_F(Updater, PackageThatDoesNotFitKeepsTheFirst) {
    FirmwareUI ui(dev);
    const QString good = newer_uc_package();
    ASSERT_TRUE(ui.openPackage(good));
    MsgboxRecorder ok;
    // The id SQB does not fit this unit, whereas KPXD in the first package does. The archive
    // itself is well formed, so the refusal concerns compatibility.
    EXPECT_FALSE(ui.openPackage(package({{"zip.cfg", "[Device]\nid=SQB\n[Rev0]\nUC=u.bin\n"}, {"u.bin", "U"}})));
    EXPECT_TRUE(shown(ok, "Failed to open firmware package<br>Package not compatible with this device"));
    EXPECT_EQ(ui.path_box->text(), good);
    EXPECT_EQ(ui.entry("UC")->pkg_ver->text(), "1.5.0");
    ASSERT_TRUE(ui.package());
    // The labels alone could be left over from before; reading back the 60000 bytes shows that the
    // first package is still open and usable.
    EXPECT_EQ(ui.package()->getData("UC").size(), 60000);
}

TEST_F(Updater, FailedUploadIsShownAndTheUnitQueriedAgain) {
    // Makes the unit report a checksum mismatch for the upload, so the failure comes from its
    // answer and not from a broken link.
    unit.driver->set_flash_fault(sim::FlashFault::CrcMismatch);
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.openPackage(newer_uc_package()));
    // Building the window has already queried the unit. With the log cleared here, an INFO counted
    // below must come from the failed upload.
    unit.driver->clear_received();
    MsgboxRecorder ok;
    EXPECT_FALSE(ui.doUpload("UC"));
    EXPECT_TRUE(shown(ok, "Failed to upload FLASH data."));
    EXPECT_TRUE(shown(ok, "Checksum does not match"));
    // A restart follows a good upload only; after a mismatch the unit is left running.
    EXPECT_EQ(unit.count_received("RESET"), 0);
    EXPECT_GE(unit.count_received("INFO"), 1);  // queried again
    EXPECT_TRUE(ui.package());                  // the package stays open for a retry
}

TEST_F(Updater, OlderPackageAsksBeforeUploading) {
    FirmwareUI ui(dev);
    // UC 1.0.0 lies below the unit's 1.4.3, which is the case that needs the extra question.
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.0.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.0.0.bin", image(2000, "1.0.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    EXPECT_EQ(base(ui.entry("UC")->pkg_ver), QColor("magenta"));
    MsgboxRecorder no(QMessageBox::No);
    unit.driver->clear_received();
    // Goes through the button, so its signal connection is covered as well. With No as the answer
    // the work must stop before a FLASH command, hence the count of 0.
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
    // Has to exist before doUpload, which does not return until the transfer has ended. The 1 MiB
    // image keeps the transfer running long enough for a 20 ms poll to meet it.
    WhenShown closer(
        [](QWidget* w) {
            auto* p = qobject_cast<QProgressDialog*>(w);
            // The label and a value above 0 place the close inside the data transfer; closing in
            // an earlier phase would test another path.
            return p && p->windowTitle() == "Flash progress" && p->labelText().contains("Uploading data") &&
                   p->value() > 0;
        },
        [](QWidget* w) { w->close(); });
    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_FALSE(ui.doUpload("UC"));
    EXPECT_EQ(closer.done, 1);
    // Three separate texts are expected: the question, the reason for the stop and the summary
    // naming the component.
    EXPECT_TRUE(shown(yes, "Confirm abort"));
    EXPECT_TRUE(shown(yes, "Upload aborted"));
    EXPECT_TRUE(shown(yes, "Update aborted at UC."));
    EXPECT_EQ(unit.count_received("RESET"), 0);
    // The driver still reports the old version because the new image was not completed.
    EXPECT_EQ(unit.driver->component_version("UC"), "1.4.3");
    EXPECT_TRUE(dev->ask("INFO").text().startsWith("KPX"));  // the link is usable
}

TEST_F(Updater, ChangelogShownOrExplained) {
    FirmwareUI ui(dev);
    MsgboxRecorder ok;
    // With no package open there is no log either: the user gets an explanation and the call
    // returns false.
    EXPECT_FALSE(ui.showChanges());
    EXPECT_TRUE(shown(ok, "No log present"));
    // One-byte images are enough, as this test uploads nothing. The log is the CHANGES.txt entry
    // in the archive.
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.5.0.bin", "U"}, {"d.1.0.0.bin", "D"}, {"CHANGES.txt", "1.5.0: quicker\n"}})));
    QString seen;
    WhenShown closer([](QWidget* w) { return qobject_cast<ChangesDialog*>(w) != nullptr; },
                     [&](QWidget* w) {
                         // Read before close(), while the dialog surely still exists. The check
                         // after showChanges() relies on that call returning once the dialog is
                         // closed.
                         seen = w->windowTitle();
                         w->close();
                     });
    EXPECT_TRUE(ui.showChanges());
    EXPECT_TRUE(seen.startsWith("Firmware changelog"));
}

TEST_F(Updater, DeviceWithoutRevisionIsNotSupported) {
    // The model KPXD lacks the revision suffix that the default unit has in KPXD-R3.
    unit.driver->set_info("KPX", "KPXD", "Sim Driver", "KPX00042");
    // Created ahead of the window because the refusal box already comes up while FirmwareUI is
    // being built.
    MsgboxRecorder ok;
    FirmwareUI ui(dev);
    EXPECT_FALSE(ui.supported());
    EXPECT_TRUE(shown(ok, "Device not compatible with this application<br>Please check the device manual"));
}

TEST_F(Updater, StartUpOffersTheUpdaterToAUnitInUpdateMode) {
    unit.driver->set_update_mode(true);
    // The hook is global, so a value set elsewhere in the process is dropped; the offer must bring
    // up the updater with it null.
    juvui::run_firmware_updater = nullptr;
    // Closes the window once it is built and its first query has filled the last row.
    WhenShown closer(
        [](QWidget* w) {
            auto* ui = qobject_cast<FirmwareUI*>(w);
            // isEmpty() is tested first because last() needs a non-empty list. Text in the last
            // row means the first query has run through, so closing does not cut it short.
            return ui && !ui->entries().isEmpty() && !ui->entries().last()->dev_ver->text().isEmpty();
        },
        [](QWidget* w) { w->close(); });
    MsgboxRecorder yes(QMessageBox::Yes);
    EXPECT_TRUE(offer_IAP_FWUPD(dev, nullptr));  // closed without an update: still in update mode
    EXPECT_EQ(closer.done, 1);
    EXPECT_TRUE(shown(yes, "Device is in <b>firmware update mode</b>"));
}

// ---- The window as a lab user meets it: real modal boxes answered from a timer. ----

// Answers each modal message box once it is the active modal widget: `decide` sees the box and
// gives the button to click, or NoButton to leave it open for now (it is asked again later).
class ModalAnswerer : public QObject {
public:
    using Decide = std::function<QMessageBox::StandardButton(QMessageBox*)>;
    explicit ModalAnswerer(Decide decide) : decide_(std::move(decide)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            // Takes the active modal widget instead of searching the top-level ones, so with
            // nested boxes the one that accepts input is answered.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            // decide_ is asked again at each tick while a box stays open, but the box is recorded
            // once. Left open for 1800 ms at 20 ms a tick it is asked about 90 times and still
            // counts as one question.
            if (!seen_.count(box)) {
                seen_.insert(box);
                // The three lists grow together, so one index refers to the same box in titles,
                // texts and formats. Tests use an index found in titles to read the others.
                titles << box->windowTitle();
                texts << box->text();
                formats << box->textFormat();
            }
            const QMessageBox::StandardButton b = decide_(box);
            // A box without the requested button is left open, as button() gives null for it.
            if (b != QMessageBox::NoButton && box->button(b)) box->button(b)->click();
        });
        timer_.start(20);
    }
    int count(const QString& title) const { return static_cast<int>(titles.count(title)); }
    // Gives the first box with exactly this title. With no such box the result is a null string,
    // so a contains() check for a non-empty part fails.
    QString text_of(const QString& title) const {
        const int i = static_cast<int>(titles.indexOf(title));
        return i < 0 ? QString() : texts[i];
    }
    QStringList titles, texts;
    QList<Qt::TextFormat> formats;

private:
    Decide decide_;
    QTimer timer_;
    std::set<QMessageBox*> seen_;
};

// Calls `seen` with every widget when it is shown.
class ShowWatch : public QObject {
public:
    // An application-wide filter is called during the Show event itself, so it also catches a
    // window that opens and closes between two timer ticks.
    explicit ShowWatch(std::function<void(QWidget*)> seen) : seen_(std::move(seen)) {
        qApp->installEventFilter(this);
    }
    // The filter comes off while seen_ is still alive; members are destroyed after this body.
    ~ShowWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && o->isWidgetType()) seen_(static_cast<QWidget*>(o));
        // False passes the event on. Returning true would keep the Show event from the widget.
        return false;
    }

private:
    std::function<void(QWidget*)> seen_;
};

// A simulated driver that counts the raw image bytes it takes off the wire.
class CountingDriver : public sim::SimDriver {
public:
    // Atomic because the driver adds to it while the test reads it during the transfer.
    std::atomic<qint64> raw_bytes{0};

protected:
    std::vector<Response> respond_raw(const char* data, size_t size, size_t* taken) override {
        // The base class must run first: it sets *taken to what it consumed of the size bytes
        // offered, and that number is what counts here.
        auto out = sim::SimDriver::respond_raw(data, size, taken);
        raw_bytes += static_cast<qint64>(*taken);
        return out;
    }
};

// Hidden dialogs are passed over, since one may still exist after its work is done. Callers must
// expect null before the window is up.
fwupd::FlashProgressDialog* flash_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<fwupd::FlashProgressDialog*>(w); p && p->isVisible()) return p;
    return nullptr;
}

// Cancel during the transfer, with the real worker and its real queued progress: one question;
// while it is open nothing reaches the unit; "No" goes on and completes (the unit gave the
// transfer up meanwhile, so it starts again with FLASH); "Yes" aborts without a restart and says
// the component must be uploaded again.
TEST(UpdaterAbort, OneQuestionHoldsTheWireAndTheAnswerDecides) {
    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        bool uploaded;
        const char* version_after;
        // Commands starting with "FLASH,": 2 when the answer is No, the first start plus the one
        // after the pause, and 1 when it is Yes.
        int flash_commands;
        int resets;
        const char* summary_title;
        const char* summary_part;
    };
    const Case cases[] = {
        {"No resumes", QMessageBox::No, true, "1.5.0", 2, 1, "Update complete", "Update complete: UC 1.5.0"},
        {"Yes aborts", QMessageBox::Yes, false, "1.4.3", 1, 0, "Update aborted",
         "UC holds no valid firmware and must be uploaded again."},
    };
    // Driver, server and device are new for each case. A shared unit would still hold 1.5.0 from
    // the first case, while the second expects 1.4.3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsSandbox settings;
        auto driver = std::make_shared<CountingDriver>();
        driver->set_flash_timing({0.005, 0.004, 0.2});  // about 4 s of transfer for 1 MiB
        sim::SimServer server(driver, "127.0.0.1", 0);
        // Port 0 lets the system pick a free port, so the server must be running before port() is
        // read for the address.
        server.start();
        auto dev = std::make_shared<JUVDevice>(QStringLiteral("127.0.0.1:%1").arg(server.port()), std::nullopt, 2.0);
        QTemporaryDir dir;
        const QString pkg = dir.filePath("p.zip");
        write_zip(pkg, {{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                        {"main.1.5.0.bin", image(1 << 20, "1.5.0")},
                        {"d.1.0.0.bin", image(2000, "1.0.0")}});
        FirmwareUI ui(dev);
        ASSERT_TRUE(ui.openPackage(pkg));
        driver->clear_received();

        // The operator presses the window's visible Cancel half-way.
        bool cancelled = false;
        QString label;
        QTimer operator_hand;
        QObject::connect(&operator_hand, &QTimer::timeout, [&] {
            fwupd::FlashProgressDialog* p = flash_window();
            // Waits for a quarter of the bar, for example 25 of 100. By then image bytes have gone
            // out and plenty are left, which the byte checks below need.
            if (cancelled || !p || !p->labelText().contains("Uploading data") || p->value() < p->maximum() / 4) return;
            // Set before the click: the question opens its own event loop, in which this timer
            // keeps ticking and would press Cancel again.
            cancelled = true;
            label = p->labelText();
            ASSERT_TRUE(p->cancel_button && p->cancel_button->isVisible());
            p->cancel_button->click();
        });
        operator_hand.start(20);

        QElapsedTimer open_for;
        qint64 bytes_settled = -1, bytes_at_answer = -1;
        size_t lines_settled = 0, lines_at_answer = 0;
        ModalAnswerer answerer([&](QMessageBox* box) {
            // Other boxes, such as the end summary, get OK at once so that doUpload can return.
            if (box->windowTitle() != "Confirm abort") return QMessageBox::Ok;
            // Starts at the first sight of the question and not again, although this function is
            // called at each tick while the box is open.
            if (!open_for.isValid()) open_for.start();
            // The worker had its last chunk out before the question: from here on the wire is quiet.
            if (bytes_settled < 0 && open_for.elapsed() >= 200) {
                // After 200 ms the chunk under way has arrived, so this is the reference for
                // silence on the wire.
                bytes_settled = driver->raw_bytes;
                lines_settled = driver->received().size();
            }
            // Holds the question open for 1.8 s, which leaves 1.6 s of observation after the
            // snapshot. At about 4 s per MiB a transfer still running would add some 400 KiB in
            // that time.
            if (open_for.elapsed() < 1800) return QMessageBox::NoButton;
            bytes_at_answer = driver->raw_bytes;
            lines_at_answer = driver->received().size();
            return c.answer;
        });
        const bool uploaded = ui.doUpload("UC");
        EXPECT_TRUE(cancelled);
        EXPECT_TRUE(label.contains("Component 1 of 1")) << label.toStdString();
        EXPECT_EQ(uploaded, c.uploaded);
        EXPECT_EQ(answerer.count("Confirm abort"), 1) << "one question per abort";
        // Still -1 if the question was not open for 200 ms; the comparisons below would then mean
        // nothing.
        ASSERT_GE(bytes_settled, 0);
        EXPECT_GT(bytes_settled, 0);
        // Below 1048576 bytes, so the question really interrupted an unfinished image.
        EXPECT_LT(bytes_settled, 1 << 20);
        EXPECT_EQ(bytes_at_answer, bytes_settled) << "image bytes sent while the question was open";
        EXPECT_EQ(lines_at_answer, lines_settled) << "commands sent while the question was open";
        EXPECT_EQ(driver->component_version("UC"), c.version_after);
        int flashes = 0, resets = 0;
        for (const std::string& line : driver->received()) {
            // rfind with position 0 is a prefix test, and its bool adds 0 or 1. The comma keeps
            // out other names that begin with FLASH.
            flashes += line.rfind("FLASH,", 0) == 0;
            resets += line == "RESET";
        }
        EXPECT_EQ(flashes, c.flash_commands);
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(answerer.count(c.summary_title), 1);
        EXPECT_TRUE(answerer.text_of(c.summary_title).contains(c.summary_part))
            << answerer.text_of(c.summary_title).toStdString();
        EXPECT_TRUE(dev->ask("INFO").text().startsWith("KPX")) << "the link is usable";
    }
}

// The end summary: what was done with the versions the unit reports now, or what failed, what
// was done and not started, and the unit's state.
TEST(UpdaterSummary, SaysWhatTheUnitHoldsNow) {
    using S = fwupd::UpdateStep;
    // The steps carry no versions, so version numbers in the text must come from this list, in the
    // finished as well as in the failed cases.
    const QList<std::pair<QString, QString>> now{{"UC", "1.4.5"}, {"DISP", "1.2.0"}};
    struct Case {
        const char* name;
        QList<S> steps;
        // Components that the update did not reach; in the aborted case DISP stands here because
        // UC ended the run.
        QStringList not_started;
        bool ok;
        const char* title;
        QStringList parts;
    };
    const Case cases[] = {
        {"all done", {{"UC", S::Done, {}}, {"DISP", S::Done, {}}}, {}, true, "Update complete",
         {"Update complete: UC 1.4.5, DISP 1.2.0"}},
        {"second fails",
         {{"UC", S::Done, {}}, {"DISP", S::Failed, "Failed to verify FLASH upload: Checksum does not match"}},
         {},
         false,
         "Update failed",
         {"Failed to upload FLASH data. (DISP)", "Checksum does not match", "Done: UC 1.4.5",
          "Unit now: UC 1.4.5, DISP 1.2.0"}},
        {"first aborted",
         {{"UC", S::Aborted, "Upload aborted by the operator; UC holds no valid firmware and must be uploaded again."}},
         {"DISP"},
         false,
         "Update aborted",
         {"Update aborted at UC.", "must be uploaded again", "Not started: DISP", "Unit now: UC 1.4.5, DISP 1.2.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fwupd::UpdateSummary s = fwupd::update_summary(c.steps, c.not_started, now);
        EXPECT_EQ(s.ok, c.ok);
        EXPECT_EQ(s.title, c.title);
        for (const QString& part : c.parts) EXPECT_TRUE(s.text.contains(part)) << s.text.toStdString();
        // A successful summary lists the components in its headline, so a separate "Done:" line
        // would say the same twice.
        if (c.ok) {
            EXPECT_FALSE(s.text.contains("Done:"));
        }
    }
}

// Keyboard focus leaves Upload while work runs, and Enter starts nothing: not during the upload,
// not after it.
TEST_F(Updater, EnterDoesNotStartASecondUpload) {
    // Slow enough, with half a MiB to send, that the 20 ms timer finds the transfer running.
    unit.driver->set_flash_timing({0.005, 0.002, 0.2});
    FirmwareUI ui(dev);
    ASSERT_TRUE(ui.openPackage(package({{"zip.cfg", "[Rev0]\nUC=main.1.5.0.bin\nDISP=d.1.0.0.bin\n"},
                                        {"main.1.5.0.bin", image(1 << 19, "1.5.0")},
                                        {"d.1.0.0.bin", image(2000, "1.0.0")}})));
    FirmwareEntry* uc = ui.entry("UC");
    // Puts the focus where Enter would do harm: if it stayed on Upload, the next Return would
    // press the button again.
    uc->upload_button->setFocus();
    unit.driver->clear_received();
    QWidget* focus_during = nullptr;
    bool upload_enabled_during = true;
    bool pressed = false;
    QTimer hand;
    QObject::connect(&hand, &QTimer::timeout, [&] {
        fwupd::FlashProgressDialog* p = flash_window();
        if (pressed || !p || !p->labelText().contains("Uploading data")) return;
        pressed = true;
        focus_during = ui.focusWidget();
        upload_enabled_during = uc->upload_button->isEnabled();
        // Tries both ways Enter could start work: through the window, where a default button would
        // react, and straight at the Upload button.
        QTest::keyClick(&ui, Qt::Key_Return);
        QTest::keyClick(uc->upload_button, Qt::Key_Return);
    });
    hand.start(20);
    ModalAnswerer answerer([](QMessageBox*) { return QMessageBox::Ok; });
    // click() returns after the upload and its closing box, so `pressed` and the focus can be
    // checked right away.
    uc->upload_button->click();
    ASSERT_TRUE(pressed);
    EXPECT_NE(focus_during, uc->upload_button);
    EXPECT_FALSE(upload_enabled_during);
    EXPECT_NE(ui.focusWidget(), uc->upload_button) << "focus stays off Upload after the work";
    QTest::keyClick(&ui, Qt::Key_Return);
    // Aims at whatever holds the focus now, or at the window when nothing does.
    QTest::keyClick(ui.focusWidget() ? ui.focusWidget() : &ui, Qt::Key_Enter);
    // Gives an upload started by these keys time to send its FLASH command before the count.
    QTest::qWait(300);
    EXPECT_EQ(unit.count_received("FLASH,"), 1);
    EXPECT_EQ(answerer.count("Update complete"), 1);
}

// The online check and download with a real local HTTP server: each fetch has its progress
// window with Cancel, Cancel and a close of the updater end it quietly, a failed download closes
// "Downloading firmware package..." before its error box, and the page's text is shown as plain
// text.
TEST_F(Updater, FetchesHaveAProgressWindowWithCancel) {
    enum Server { Drip, Files };
    enum Hand { PressCancel, CloseUpdater, Nothing };
    struct Case {
        const char* name;
        Server server;
        bool package_on_server;
        Hand hand;
        bool opened;
        const char* error_part;  // empty: no error box at all
    };
    const Case cases[] = {
        {"Cancel while the page drips", Drip, false, PressCancel, false, ""},
        {"Close while the page drips", Drip, false, CloseUpdater, false, ""},
        {"package missing", Files, false, Nothing, false, "Firmware not available"},
        {"package downloaded", Files, true, Nothing, true, ""},
    };
    // The escaped tag turns the link text into "v1.5.0<i>" once decoded. The question must show
    // the brackets literally, and the file name below drops them, giving "1.5.0i".
    const QByteArray page = "<html><body><a href=\"/files/kpx_firmware.zip\">KPX firmware v1.5.0&lt;i&gt;</a>"
                            "</body></html>";
    // Declared outside the loop because the warning belongs to the whole session and not to one
    // window.
    int insecure_warnings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DripServer> drip;
        std::unique_ptr<HttpServer> files;
        if (c.server == Drip) {
            drip = std::make_unique<DripServer>(1, 5.0, 100000);
            QSettings().setValue("website", drip->site());
        } else {
            files = std::make_unique<HttpServer>();
            files->put("support/software/grm", page);
            // The page offers the package in either case. Leaving the file out makes the page
            // succeed and the download fail, which gives "Firmware not available".
            if (c.package_on_server) files->put("files/kpx_firmware.zip", [&] {
                    QFile f(newer_uc_package());
                    f.open(QIODevice::ReadOnly);
                    return f.readAll();
                }());
            QSettings().setValue("website", files->site());
        }
        QSettings().setValue("allow_insecure_http", true);
        FirmwareUI ui(dev);
        ASSERT_TRUE(ui.supported());
        // Every fetch window as it is shown (a local server may finish before any timer looks).
        QStringList fetch_labels;
        ShowWatch shows([&](QWidget* w) {
            auto* p = qobject_cast<QProgressDialog*>(w);
            if (p && p->windowTitle() == "Download") {
                // The label may go on after a line break, so the first line alone is kept for
                // comparison.
                fetch_labels << p->labelText().section("<br>", 0, 0);
                // A visible Cancel on every fetch window.
                auto* cancel = p->findChild<QPushButton*>();
                EXPECT_TRUE(cancel && cancel->text() == "Cancel");
            }
        });
        bool download_open_at_error = false;
        bool acted = false;
        QTimer hand;
        QObject::connect(&hand, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* p = qobject_cast<QProgressDialog*>(w);
                if (!p || !p->isVisible() || p->windowTitle() != "Download") continue;
                if (acted || c.hand == Nothing) continue;
                // Set before the click, so that ticks during the resulting clean-up do not act
                // again.
                acted = true;
                // The updater's Close must stay usable during a fetch.
                EXPECT_EQ(p->windowModality(), Qt::NonModal);
                EXPECT_NE(QApplication::activeModalWidget(), p);
                if (c.hand == PressCancel) {
                    auto* cancel = p->findChild<QPushButton*>();
                    ASSERT_TRUE(cancel && cancel->isVisible() && cancel->text() == "Cancel");
                    cancel->click();
                } else {
                    // Closing the updater must end the fetch as quietly as Cancel does: the case
                    // expects no error box.
                    ui.close_button->click();
                }
            }
        });
        hand.start(50);
        ModalAnswerer answerer([&](QMessageBox* box) {
            if (box->icon() == QMessageBox::Critical) {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    auto* p = qobject_cast<QProgressDialog*>(w);
                    // Looks while the error box is open and keeps a hit over later ticks. Checking
                    // after the click would be too late, as the windows are gone by then.
                    download_open_at_error =
                        download_open_at_error || (p && p->isVisible() && p->labelText().contains("Downloading"));
                }
            }
            // Yes accepts the offered download; the other boxes, including the warning about
            // insecure downloads, are acknowledged with OK.
            return box->windowTitle() == "Download?" ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Guarded: failures become the guard's error box. A cancel that did not work would end
        // only at the page's overall limit, with its error box.
        ui.online_button->click();
        EXPECT_TRUE(fetch_labels.contains("Reading the firmware download page..."));
        if (c.server == Files) {
            EXPECT_TRUE(fetch_labels.contains("Downloading firmware package..."));
            EXPECT_EQ(answerer.count("Download?"), 1);
            const int i = static_cast<int>(answerer.titles.indexOf("Download?"));
            ASSERT_GE(i, 0);
            // In plain text format "<i>" stays visible; as rich text it would switch to italics
            // and vanish.
            EXPECT_EQ(answerer.formats[i], Qt::PlainText);
            EXPECT_TRUE(answerer.texts[i].contains("Firmware update to 1.5.0<i> available")) << answerer.texts[i].toStdString();
        }
        EXPECT_FALSE(download_open_at_error) << "the download window stays open behind the error box";
        int errors = 0;
        for (const QString& t : answerer.texts) errors += t.contains("ERROR:");
        if (QString(c.error_part).isEmpty()) {
            EXPECT_EQ(errors, 0) << answerer.texts.join(" | ").toStdString();
        } else {
            EXPECT_EQ(errors, 1);
            EXPECT_TRUE(answerer.texts.join(" ").contains(c.error_part)) << answerer.texts.join(" | ").toStdString();
        }
        EXPECT_EQ(ui.package() != nullptr, c.opened);
        if (c.opened) {
            EXPECT_TRUE(QFileInfo(ui.path_box->text()).fileName().startsWith("kpx_fwupd_1.5.0i_"))
                << ui.path_box->text().toStdString();
        }
        insecure_warnings += answerer.count("Insecure downloads allowed");
        // The test calls no show(), so the window makes itself visible, and it must stay so unless
        // the case closed it.
        EXPECT_EQ(ui.isVisible(), c.hand != CloseUpdater);
        EXPECT_FALSE(ui.working());
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* p = qobject_cast<QProgressDialog*>(w);
            EXPECT_FALSE(p && p->isVisible()) << "a fetch window stays open";
        }
    }
    // Plain http was allowed throughout: the red warning came once in this session, not per fetch.
    EXPECT_EQ(insecure_warnings, 1);
}

}  // namespace
