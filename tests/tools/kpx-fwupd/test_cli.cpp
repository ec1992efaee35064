// kpx-fwupd as a lab's script runs it: a real process against the simulated unit.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>

#include "upload_fixture.h"
#include "zip_maker.h"

using namespace fwtest;

namespace {

struct CliRun {
    int status;
    QString out, err;
};

CliRun run_cli(const QStringList& args) {
    QProcess p;
    p.start(KPX_FWUPD_EXE, args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

class Cli : public ::testing::Test {
protected:
    QString package(const QByteArray& cfg, const Entries& images, Packing packing = Packing::Store) {
        Entries e{{"zip.cfg", cfg}};
        e.insert(e.end(), images.begin(), images.end());
        const QString path = dir.filePath(QStringLiteral("p%1.zip").arg(++count));
        write_zip(path, e, packing);
        return path;
    }
    QString good_package() {
        return package("[Device]\nid=KPXD\n[Rev0]\nUC=main.1.5.0.bin\nDISP=disp.1.0.0.bin\n",
                       {{"main.1.5.0.bin", image(150000, "1.5.0")}, {"disp.1.0.0.bin", image(3000, "1.0.0")}});
    }
    int changing_commands() const {
        int n = 0;
        for (const char* c : {"FLASH", "DISP,FLASH", "RESET", "REBOOT", "IAP"}) n += unit.count_received(c);
        return n;
    }
    SimUnit unit;
    QTemporaryDir dir;
    int count = 0;
};

TEST_F(Cli, UpdatesWhatUpdateAllWouldAndExitsZero) {
    const CliRun r = run_cli({"--restart-timeout", "20", unit.address, good_package()});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(unit.driver->component_version("UC"), "1.5.0");
    // DISP carries the same version with a different image: newer by checksum, so uploaded too.
    EXPECT_EQ(unit.count_received("FLASH,0x"), 2);
    EXPECT_TRUE(r.out.contains("UC     now 1.5.0")) << r.out.toStdString();
    // Not a terminal: one line per stage, not a flood.
    EXPECT_EQ(r.out.count("UC stage 2/4: Uploading data"), 1);

    const CliRun again = run_cli({unit.address, good_package()});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.out.contains("No components require updating"));
}

// Everything wrong with the package or the choice shows before the unit is touched, naming the
// bad entry, also when it is not the first component.
TEST_F(Cli, RefusalsComeBeforeTheUnitIsChanged) {
    QFile notzip(dir.filePath("not.zip"));
    notzip.open(QIODevice::WriteOnly);
    notzip.write("plain text");
    notzip.close();
    const QString corrupted = package("[Rev0]\nUC=main.1.5.0.bin\nDISP=d.bin\n",
                                      {{"main.1.5.0.bin", QByteArray(5000, 'x') + "MARKER" + QByteArray(5000, 'y')},
                                       {"d.bin", "D"}});
    damage(corrupted, "MARKER");
    const QByteArray two = "[Rev0]\nUC=main.1.5.0.bin\nDISP=disp.1.0.0.bin\nIAP=iap.1.1.0.bin\n";
    const QByteArray uc = image(150000, "1.5.0");
    const struct {
        QString path;
        QStringList components;
        const char* error;
        bool update_mode = false;
    } cases[] = {
        {notzip.fileName(), {"UC"}, "Not a valid firmware package"},
        {package("[Rev0]\nUC=a\nUC=b\n", {}), {"UC"}, "Not a valid firmware package"},
        {dir.filePath("missing.zip"), {"UC"}, "Not a valid firmware package"},
        {package("[Device]\nid=SQB\n[Rev0]\nUC=a\n", {}), {"UC"}, "Package not compatible with this device"},
        {corrupted, {"UC"}, "CRC"},
        {package(two, {{"main.1.5.0.bin", uc}, {"disp.1.0.0.bin", ""}, {"iap.1.1.0.bin", "I"}}), {"UC", "DISP"},
         "Image disp.1.0.0.bin for DISP is empty"},
        {package(two,
                 {{"main.1.5.0.bin", uc},
                  {"disp.1.0.0.bin", QByteArray(16 * 1024 * 1024 + 1, '\0')},
                  {"iap.1.1.0.bin", "I"}},
                 Packing::Deflate),
         {"UC", "DISP"},
         "Image disp.1.0.0.bin for DISP is 16777217 bytes, more than the 16777216 bytes of its flash"},
        {package(two, {{"main.1.5.0.bin", uc}, {"disp.1.0.0.bin", "D"}, {"iap.1.1.0.bin", "I"}}), {"IAP"},
         "IAP cannot be uploaded while the unit is in firmware update mode",
         true},
    };
    // A unit with an update-mode image, in update mode.
    SimUnit in_update_mode;
    in_update_mode.driver->set_component_version("IAP", "1.0.0");
    in_update_mode.driver->set_update_mode(true);
    for (const auto& c : cases) {
        const QString address = c.update_mode ? in_update_mode.address : unit.address;
        const CliRun r = run_cli(QStringList{address, c.path} + c.components);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
    EXPECT_EQ(changing_commands(), 0);
    for (const char* command : {"FLASH", "RESET", "IAP"}) EXPECT_EQ(in_update_mode.count_received(command), 0);
}

// A unit that takes uploads only in update mode: the display's FLASH and its own flash command
// are both refused with a restart demand, so it gets the restart too and the update completes.
TEST_F(Cli, UpdateAllOnAUnitThatNeedsUpdateMode) {
    unit.driver->set_flash_needs_update_mode(true);
    const CliRun r = run_cli({"--restart-timeout", "20", unit.address, good_package()});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(unit.count_received("IAP,1"), 2);
    EXPECT_EQ(unit.driver->component_version("UC"), "1.5.0");
    EXPECT_EQ(unit.driver->component_version("DISP"), "1.0.0");
    EXPECT_EQ(unit.count_received("DISP,FLASH"), 1);
    EXPECT_FALSE(unit.driver->update_mode());
}

// A transfer that fails or a unit that does not come back: the operator is told what the unit
// now holds and what to do.
TEST_F(Cli, FailuresSayWhatTheUnitNowHolds) {
    const struct {
        sim::FlashFault fault;
        const char* said;
    } cases[] = {
        {sim::FlashFault::Stall,
         "Failed to upload to FLASH memory: timed out UC holds no valid firmware and must be uploaded again."},
        {sim::FlashFault::NeverReturns, "Failed to reconnect with device. Check unit is operational and restart the "
                                        "application. The unit did not come back within 4 s."},
    };
    for (const auto& c : cases) {
        SimUnit fresh;
        fresh.driver->set_flash_fault(c.fault);
        const CliRun r = run_cli({"--restart-timeout", "1", fresh.address, good_package(), "UC"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.contains(c.said)) << r.err.toStdString();
    }
}

// Ctrl-C or SIGTERM mid-transfer: the transfer is ended with filler so the unit takes commands
// again at once, the erased component is named, and the status is 4. A re-run right after
// succeeds.
TEST_F(Cli, InterruptEndsTheTransferCleanly) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SimUnit slow;
        slow.driver->set_flash_timing({0.005, 0.02, 0.2});
        const QString pkg = package("[Rev0]\nUC=main.1.5.0.bin\nDISP=disp.1.0.0.bin\n",
                                    {{"main.1.5.0.bin", image(400000, "1.5.0")}, {"disp.1.0.0.bin", image(3000)}});
        QProcess p;
        p.start(KPX_FWUPD_EXE, {slow.address, pkg, "UC"});
        QString out;
        while (!out.contains("UC stage 2/4: Uploading data") && p.waitForReadyRead(20000))
            out += QString::fromUtf8(p.readAllStandardOutput());
        ASSERT_TRUE(out.contains("UC stage 2/4")) << out.toStdString();
        ::kill(static_cast<pid_t>(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 4) << err.toStdString();
        EXPECT_TRUE(err.contains(QString("interrupted by %1: UC holds no valid firmware and must be uploaded again.")
                                     .arg(sig == SIGINT ? "SIGINT" : "SIGTERM")))
            << err.toStdString();
        EXPECT_EQ(slow.count_received("RESET"), 0);

        slow.driver->set_flash_timing({0.005, 0.0, 0.2});
        const CliRun again = run_cli({slow.address, pkg, "UC"});
        EXPECT_EQ(again.status, 0) << again.err.toStdString();
        EXPECT_EQ(slow.driver->component_version("UC"), "1.5.0");
    }
}

TEST_F(Cli, UnverifiableUploadIsSaidAndGetsItsOwnStatus) {
    unit.driver->set_flash_fault(sim::FlashFault::CrcUndefined);
    const CliRun r = run_cli({unit.address, good_package(), "UC"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.contains("could not be verified")) << r.err.toStdString();
}

TEST_F(Cli, CommandLineMistakesAndHelp) {
    EXPECT_EQ(run_cli({"--help"}).status, 0);
    const QString help = run_cli({"--help"}).out;
    EXPECT_TRUE(help.contains("Usage: kpx-fwupd [--restart-timeout SECONDS] ADDRESS PACKAGE"));
    EXPECT_TRUE(help.contains("4 interrupted by SIGINT or SIGTERM"));
    EXPECT_EQ(run_cli({unit.address}).status, 2);
    EXPECT_EQ(run_cli({"--restart-timeout", "x", unit.address, "p.zip"}).status, 2);
    const CliRun unknown = run_cli({unit.address, good_package(), "NOPE"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.contains("no component NOPE"));
}

}  // namespace
