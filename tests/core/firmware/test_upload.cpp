// Uploads against the simulated unit over real links: the good path with its stages and
// activation, and each way a unit can misbehave, ending in the operator's text with the link
// still usable.
#include <gtest/gtest.h>

#include <atomic>

#include "core/link/errors.h"
#include "scripted_peer.h"
#include "upload_fixture.h"

using namespace fwtest;

namespace {

class UploadVia : public ::testing::TestWithParam<Via> {};

TEST_P(UploadVia, UploadsVerifiesAndRestartsIntoTheNewVersion) {
    SimUnit unit(GetParam());
    const QByteArray data = image(300000, "1.5.0");
    Progress progress;
    const auto outcome = fwupd::run_upload(*unit.dev, "UC", data, fwupd::compute_crc(data),
                                           progress.callback(), plain_restart());
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.verified);
    EXPECT_EQ(unit.driver->component_version("UC"), "1.5.0");
    EXPECT_EQ(unit.dev->get_timeout(), fwupd::NORMAL_TIMEOUT);
    // The checksum came with the completion line: no query was needed.
    EXPECT_EQ(unit.count_received("CRC"), 0);
    EXPECT_EQ(unit.count_received("FLASH,0x493e0,UC,0x"), 1);

    // Stages never go back; the erase counts 3 blocks; acknowledgements climb to the size.
    int stage = 0;
    qint64 last_bytes = -1;
    for (const auto& r : progress.reports) {
        ASSERT_GE(r.stage, stage);
        stage = r.stage;
        if (r.stage == 0) EXPECT_EQ(r.total, 3);
        if (r.stage == 1) {
            EXPECT_GE(r.done, last_bytes);
            last_bytes = r.done;
        }
    }
    EXPECT_EQ(stage, 3);
    EXPECT_EQ(last_bytes, data.size());
    // The link carries ordinary commands again.
    EXPECT_TRUE(unit.dev->ask("INFO").text().startsWith("KPX"));
}

INSTANTIATE_TEST_SUITE_P(Links, UploadVia, ::testing::Values(Via::Tcp, Via::Pty));

TEST(Upload, NumbersOfTheProtocol) {
    EXPECT_EQ(fwupd::compute_crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(fwupd::compute_crc(""), 0u);
    EXPECT_EQ(fwupd::next_pow2(0), 1);
    EXPECT_EQ(fwupd::next_pow2(-5), 1);
    EXPECT_EQ(fwupd::next_pow2(2048), 4096);
    EXPECT_EQ(fwupd::erase_blocks(131072), 2);
    EXPECT_EQ(fwupd::erase_blocks(1048576), 9);
    EXPECT_EQ(fwupd::erase_blocks(1), 1);
    EXPECT_EQ(fwupd::chunk_size(100000, "UC"), 2048);
    EXPECT_EQ(fwupd::chunk_size(10000, "UC"), 256);
    EXPECT_EQ(fwupd::chunk_size(10000, "DISP"), 2048);
}

TEST(Upload, EmptyImageFailsBeforeAnythingIsSent) {
    SimUnit unit;
    unit.driver->clear_received();
    try {
        fwupd::run_upload(*unit.dev, "UC", QByteArray(), std::nullopt, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to upload to FLASH memory: ");
    }
    EXPECT_EQ(unit.count_received("FLASH"), 0);
}

struct BadUnit {
    sim::FlashFault fault;
    const char* error_start;  // the text the operator sees begins so
    bool blank_after_restart;  // the transfer never completed: no version after a restart
};

class UploadFault : public ::testing::TestWithParam<BadUnit> {};

// Every failure after the unit accepted FLASH leaves the component without valid firmware: the
// text says so, the unit's checksum matches neither the old nor the new image, and a transfer
// that never completed leaves no version behind.
TEST_P(UploadFault, EndsWithTheOperatorsTextAndTheLinkUsable) {
    SimUnit unit;
    unit.driver->set_flash_fault(GetParam().fault);
    const uint32_t before = fwupd::ask_crc(*unit.dev, "UC");
    const QByteArray data = image(200000);
    try {
        fwupd::run_upload(*unit.dev, "UC", data, fwupd::compute_crc(data), {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(QString(e.what()).startsWith(GetParam().error_start)) << e.what();
        EXPECT_TRUE(QString(e.what()).endsWith("<br>UC holds no valid firmware and must be uploaded again.")) << e.what();
    }
    unit.dev->flush(0.2);
    unit.dev->set_timeout(2.0);
    EXPECT_TRUE(unit.dev->ask("INFO").text().startsWith("KPX"));
    const uint32_t after = fwupd::ask_crc(*unit.dev, "UC");
    EXPECT_NE(after, before);
    EXPECT_NE(after, fwupd::compute_crc(data));
    ASSERT_TRUE(fwupd::do_reboot(*unit.dev, "RESET"));
    EXPECT_EQ(unit.driver->component_version("UC") == "255.255.255", GetParam().blank_after_restart);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFault,
    ::testing::Values(
        BadUnit{sim::FlashFault::CrcMismatch, "Failed to verify FLASH upload: Checksum does not match<br>Expected 0x",
                false},
        BadUnit{sim::FlashFault::TransferError, "Failed to upload to FLASH memory: ERR: Flash write failed", true},
        BadUnit{sim::FlashFault::EraseError, "Failed to upload to FLASH memory: Erase failed", true},
        BadUnit{sim::FlashFault::Stall, "Failed to upload to FLASH memory: timed out", true}));

// A unit played line by line over loopback TCP. The image is "xyz\n" repeated, so each 4-byte
// chunk of the transfer ends a line and is acknowledged; the last acknowledgement carries the
// case's completion line. What a unit says is believed only when it says it exactly, and an
// error it names fails the upload even after every byte was acknowledged.
TEST(Upload, UnitLinesAreReadExactly) {
    const QByteArray data = QByteArray("xyz\n").repeated(25);
    const QString crc = QString::number(fwupd::compute_crc(data), 16).toUpper();
    const struct {
        std::string erase;     // the reply to FLASH
        std::string last_ack;  // the acknowledgement of the last chunk
        QString completion;    // after it
        QString error;         // the operator's text begins so; empty: the upload passes
        int crc_queries;
    } cases[] = {
        {"OK\r\nFLASH ERASE COMPLETE\r\n", "RX,100", "FLASH UPLOAD COMPLETE CRC=0x" + crc, "", 0},
        // Accepted before, verified by its own checksum and never asked again.
        {"OK\r\nFLASH ERASE COMPLETE\r\n", "RX,100",
         "FLASH UPLOAD COMPLETE ERR: Verify failed CRC=0x" + crc,
         "Failed to upload to FLASH memory: FLASH UPLOAD COMPLETE ERR: Verify failed", 0},
        {"OK\r\nFLASH ERASE COMPLETE ERR: Erase failed\r\n", "RX,100", "FLASH UPLOAD COMPLETE",
         "Failed to upload to FLASH memory: Erase failed", 0},
        // Not a checksum as written: the unit is asked instead.
        {"OK\r\nFLASH ERASE COMPLETE\r\n", "RX,100", "FLASH UPLOAD COMPLETE CRC=0x0x" + crc, "", 1},
        // More bytes acknowledged than sent: ended the transfer as complete before.
        {"OK\r\nFLASH ERASE COMPLETE\r\n", "RX,101", "", "Failed to upload to FLASH memory: RX,101",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.completion.toStdString() + " after " + c.last_ack);
        auto acked = std::make_shared<std::atomic<int>>(0);
        auto unit = [&c, acked, crc](const std::string& line) -> ScriptedPeer::Answer {
            if (line == "info") return {"KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042\r\n"};
            if (line.rfind("FLASH,", 0) == 0) return {c.erase};
            if (line.rfind("CRC,", 0) == 0) return {"OK 0x" + crc.toStdString() + "\r\n"};
            if (line != "xyz") return {};
            const int n = acked->fetch_add(4) + 4;
            if (n < 100) return {"RX," + std::to_string(n) + "\r\n"};
            return {c.last_ack + "\r\n" + c.completion.toStdString() + "\r\n"};
        };
        ScriptedPeer peer(ScriptedPeer::Kind::Tcp, unit);
        JUVDevice dev(QString::fromStdString(peer.address()), std::nullopt, 2.0);
        QString error;
        try {
            const auto outcome = fwupd::run_upload(dev, "UC", data, std::nullopt, {});
            EXPECT_TRUE(outcome.verified);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error.isEmpty(), c.error.isEmpty()) << error.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        }
        int crc_queries = 0;
        for (const std::string& line : peer.lines()) crc_queries += line.rfind("CRC,", 0) == 0;
        EXPECT_EQ(crc_queries, c.crc_queries);
    }
}

TEST(Upload, MismatchShowsBothChecksumsInLowerCaseHex) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::CrcMismatch);
    const QByteArray data = image(5000);
    const uint32_t crc = fwupd::compute_crc(data);
    try {
        fwupd::run_upload(*unit.dev, "UC", data, crc, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(QString(e.what()),
                  QString("Failed to verify FLASH upload: Checksum does not match<br>Expected 0x%1, got 0x%2"
                          "<br>UC holds no valid firmware and must be uploaded again.")
                      .arg(crc, 0, 16)
                      .arg(crc ^ 0x5a5a5a5au, 0, 16));
    }
}

TEST(Upload, WithoutCompletionLineTheChecksumIsAsked) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::NoCompletion);
    const QByteArray data = image(70000);
    const auto outcome = fwupd::run_upload(*unit.dev, "UC", data, std::nullopt, {});
    EXPECT_TRUE(outcome.verified);
    EXPECT_EQ(unit.count_received("CRC,UC,0x11170"), 1);
}

// A decimal checksum padded with a leading zero is decimal, not octal.
TEST(Upload, DecimalChecksumWithLeadingZeroVerifiesWithoutAQuery) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::CrcDecimal);
    const QByteArray data = image(70000);
    const auto outcome = fwupd::run_upload(*unit.dev, "UC", data, fwupd::compute_crc(data), {});
    EXPECT_TRUE(outcome.verified);
    EXPECT_EQ(unit.count_received("CRC,"), 0);
}

TEST(Upload, UnitWithoutChecksumPassesButIsNotVerified) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::CrcUndefined);
    const QByteArray data = image(70000);
    const auto outcome = fwupd::run_upload(*unit.dev, "UC", data, 0x12345678u, {});
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.verified);
    EXPECT_EQ(fwupd::ask_crc(*unit.dev, "UC"), 0u);
}

TEST(Upload, RebootDemandRestartsIntoUpdateModeAndStartsAgain) {
    SimUnit unit;
    unit.driver->set_flash_needs_update_mode(true);
    const QByteArray data = image(40000, "1.6.0");
    const auto outcome = fwupd::run_upload(*unit.dev, "UC", data, std::nullopt, {}, plain_restart());
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(unit.count_received("IAP,1"), 1);
    EXPECT_EQ(unit.count_received("FLASH"), 2);
    EXPECT_FALSE(unit.driver->update_mode());
    EXPECT_EQ(unit.driver->component_version("UC"), "1.6.0");
}

// Bounded: two restarts, then the error; a unit sent into update mode is said to be left there,
// and nothing was erased.
TEST(Upload, RepeatedRebootDemandsEndTheUpload) {
    const struct {
        const char* dest;
        const char* restart;
        bool left_in_update_mode;
    } cases[] = {{"UC", "IAP,1", true}, {"IAP", "IAP,0", false}};
    for (const auto& c : cases) {
        SimUnit unit;
        unit.driver->set_flash_fault(sim::FlashFault::DemandReboot);
        QString error;
        try {
            fwupd::run_upload(*unit.dev, c.dest, image(1000), std::nullopt, {});
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_TRUE(error.contains("still demands a restart after 2 restarts")) << error.toStdString();
        EXPECT_EQ(error.contains(fwupd::left_in_update_mode_notice()), c.left_in_update_mode) << c.dest;
        EXPECT_FALSE(error.contains("holds no valid firmware")) << c.dest;
        EXPECT_EQ(unit.count_received(c.restart), fwupd::MAX_REBOOT_DEMANDS) << c.dest;
        EXPECT_EQ(unit.count_received("FLASH"), fwupd::MAX_REBOOT_DEMANDS + 1) << c.dest;
    }
}

// The display's own flash command serves units that refuse FLASH for it; when that command
// too demands a restart into update mode, the restart is made and the upload starts again.
TEST(Upload, DisplayFallsBackToItsOwnFlashCommandAndToTheRestart) {
    const struct {
        bool legacy, needs_update_mode;
        int disp_flash, restarts;
    } cases[] = {{true, false, 1, 0}, {false, true, 1, 1}, {true, true, 2, 1}};
    for (const auto& c : cases) {
        SimUnit unit;
        if (c.legacy) unit.driver->set_flash_fault(sim::FlashFault::DispLegacy);
        unit.driver->set_flash_needs_update_mode(c.needs_update_mode);
        const QByteArray data = image(3000, "2.0.1");
        const auto outcome = fwupd::run_upload(*unit.dev, "DISP", data, std::nullopt, {}, plain_restart());
        EXPECT_TRUE(outcome.verified && outcome.result);
        EXPECT_EQ(unit.count_received("DISP,FLASH,0x00000BB8"), c.disp_flash);
        EXPECT_EQ(unit.count_received("IAP,1"), c.restarts);
        EXPECT_EQ(unit.driver->component_version("DISP"), "2.0.1");
    }
}

TEST(Upload, UnitThatNeverComesBackFailsTheActivation) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::NeverReturns);
    fwupd::set_restart_timeout(1.0);
    try {
        fwupd::run_upload(*unit.dev, "UC", image(1000), std::nullopt, {}, plain_restart());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to install update: Failed to reconnect with device. Check unit "
                               "is operational and restart the application.<br>The unit did not come back "
                               "within 4 s. Check that it is powered and connected, then reconnect and read "
                               "its versions; upload again any component shown as N/A or with a checksum "
                               "that does not match.");
    }
    fwupd::set_restart_timeout(fwupd::RESTART_TIMEOUT);
}

TEST(Upload, AbandonedRestartWaitReportsFalse) {
    SimUnit unit;
    unit.driver->set_flash_fault(sim::FlashFault::NeverReturns);
    int shown = 0;
    fwupd::RestartWatch watch{[&](bool on) { shown += on ? 1 : -1; }, [] { return true; }};
    EXPECT_FALSE(fwupd::do_reboot(*unit.dev, "RESET", watch));
    EXPECT_EQ(shown, 0);  // the wait window was shown and closed again
}

TEST(Upload, ConfirmedAbortEndsTheUploadAndLeavesTheLinkUsable) {
    SimUnit unit;
    const QByteArray data = image(400000, "9.9.9");
    bool answered = false;
    auto abort_midway = [&](int stage, qint64 done, qint64 total) {
        if (stage == 1 && done > total / 4) {
            EXPECT_FALSE(answered) << "asked again after the abort";
            answered = true;
            return false;
        }
        return true;
    };
    try {
        fwupd::run_upload(*unit.dev, "UC", data, std::nullopt, abort_midway, plain_restart());
        FAIL() << "no abort";
    } catch (const fwupd::UploadAborted& e) {
        EXPECT_TRUE(e.erased());
        EXPECT_TRUE(QString(e.what()).contains("UC holds no valid firmware and must be uploaded again.")) << e.what();
    }
    EXPECT_TRUE(answered);
    // No activation ran, and the unit holds no copy of the image.
    EXPECT_EQ(unit.count_received("RESET"), 0);
    EXPECT_NE(fwupd::ask_crc(*unit.dev, "UC"), fwupd::compute_crc(data));
    EXPECT_TRUE(unit.dev->ask("INFO").text().startsWith("KPX"));
}

}  // namespace
