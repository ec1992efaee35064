// kpx-fwupd as a lab's script runs it: a real process against the simulated unit.
#include <gtest/gtest.h>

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
    QString package(const QByteArray& cfg, const Entries& images) {
        Entries e{{"zip.cfg", cfg}};
        e.insert(e.end(), images.begin(), images.end());
        const QString path = dir.filePath(QStringLiteral("p%1.zip").arg(++count));
        write_zip(path, e);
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

TEST_F(Cli, BadPackagesFailBeforeTheUnitIsChanged) {
    QFile notzip(dir.filePath("not.zip"));
    notzip.open(QIODevice::WriteOnly);
    notzip.write("plain text");
    notzip.close();
    const QString corrupted = package("[Rev0]\nUC=main.1.5.0.bin\nDISP=d.bin\n",
                                      {{"main.1.5.0.bin", QByteArray(5000, 'x') + "MARKER" + QByteArray(5000, 'y')},
                                       {"d.bin", "D"}});
    damage(corrupted, "MARKER");
    const struct {
        QString path;
        const char* error;
    } cases[] = {
        {notzip.fileName(), "Not a valid firmware package"},
        {package("[Rev0]\nUC=a\nUC=b\n", {}), "Not a valid firmware package"},
        {dir.filePath("missing.zip"), "Not a valid firmware package"},
        {package("[Device]\nid=SQB\n[Rev0]\nUC=a\n", {}), "Package not compatible with this device"},
        {corrupted, "CRC"},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli({unit.address, c.path, "UC"});
        EXPECT_EQ(r.status, 1) << c.path.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err.toStdString();
    }
    EXPECT_EQ(changing_commands(), 0);
}

TEST_F(Cli, UnitThatNeverComesBackEndsNonZeroWithinTheRestartTimeout) {
    unit.driver->set_flash_fault(sim::FlashFault::NeverReturns);
    const CliRun r = run_cli({"--restart-timeout", "1", unit.address, good_package(), "UC"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("Failed to reconnect with device")) << r.err.toStdString();
}

TEST_F(Cli, UnverifiableUploadIsSaidAndGetsItsOwnStatus) {
    unit.driver->set_flash_fault(sim::FlashFault::CrcUndefined);
    const CliRun r = run_cli({unit.address, good_package(), "UC"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.err.contains("could not be verified")) << r.err.toStdString();
}

TEST_F(Cli, CommandLineMistakesAndHelp) {
    EXPECT_EQ(run_cli({"--help"}).status, 0);
    EXPECT_TRUE(run_cli({"--help"}).out.contains("Usage: kpx-fwupd [--restart-timeout SECONDS] ADDRESS PACKAGE"));
    EXPECT_EQ(run_cli({unit.address}).status, 2);
    EXPECT_EQ(run_cli({"--restart-timeout", "x", unit.address, "p.zip"}).status, 2);
    const CliRun unknown = run_cli({unit.address, good_package(), "NOPE"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.contains("no component NOPE"));
}

}  // namespace
