// The flash unit's lines as the updater reads them: numbers only when exactly digits, and an
// error named in a line wins over a completion in the same line.
#include <gtest/gtest.h>

#include "core/firmware/flash_lines.h"

using namespace fwupd;

namespace {

TEST(FlashLines, EraseReplies) {
    const struct {
        const char* reply;
        EraseReport::Kind kind;
        qint64 remaining;
        const char* error;
    } cases[] = {
        {"OK", EraseReport::Other, 0, ""},
        {"3", EraseReport::Countdown, 3, ""},
        {"0", EraseReport::Countdown, 0, ""},
        {"OK\r\nFLASH ERASE COMPLETE", EraseReport::Complete, 0, ""},
        {"ERR: Erase failed\r\n2", EraseReport::Failed, 0, " Erase failed"},
        // A completion that names an error is an error.
        {"FLASH ERASE COMPLETE ERR: Erase failed", EraseReport::Failed, 0, " Erase failed"},
        // Qt's own number reading takes a sign and blanks: "-1" ended the wait at once.
        {"-1", EraseReport::Other, 0, ""},
        {"+2", EraseReport::Other, 0, ""},
        {"2 blocks", EraseReport::Other, 0, ""},
        {"99999999999999999999", EraseReport::Other, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const EraseReport r = read_erase_report(QString::fromUtf8(c.reply));
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.remaining, c.remaining);
        EXPECT_EQ(r.error, QString::fromUtf8(c.error));
    }
}

TEST(FlashLines, TransferLines) {
    const struct {
        const char* line;
        qint64 total;
        TransferReport::Kind kind;
        qint64 received;
    } cases[] = {
        {"", 300, TransferReport::Blank, 0},
        {"RX,256", 300, TransferReport::Received, 256},
        {"RX, 300", 300, TransferReport::Received, 300},
        {"RX,1,2", 300, TransferReport::Received, 2},
        {"Writing", 300, TransferReport::Other, 0},
        {"FLASH UPLOAD COMPLETE CRC=0xB46F0A8F", 300, TransferReport::Complete, 0},
        {"ERR: Flash write failed at 150", 300, TransferReport::Failed, 0},
        // The unit's error wins over its completion.
        {"FLASH UPLOAD COMPLETE ERR: Verify failed", 300, TransferReport::Failed, 0},
        {"RX,abc", 300, TransferReport::Malformed, 0},
        {"RX,", 300, TransferReport::Malformed, 0},
        {"RX,-5", 300, TransferReport::Malformed, 0},
        {"RX,+5", 300, TransferReport::Malformed, 0},
        // More bytes than were sent: the old reading ended the transfer as if complete.
        {"RX,301", 300, TransferReport::Malformed, 0},
        // A count above a tiny size (the fuzzer's first find in the exact reader: a digit
        // larger than the limit wrapped the overflow check).
        {"3,333333", 0, TransferReport::Malformed, 0},
        {"RX,3", 2, TransferReport::Malformed, 0},
        {"RX,0", 0, TransferReport::Received, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const TransferReport r = read_transfer_line(QString::fromUtf8(c.line), c.total);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.received, c.received);
    }
}

// A checksum counts only when it is written exactly: on the completion line and in the reply
// to CRC. Nothing means "not a checksum" (the upload then asks, or calls it unverified).
TEST(FlashLines, Checksums) {
    const struct {
        const char* line;
        std::optional<uint32_t> crc;
    } completion[] = {
        {"FLASH UPLOAD COMPLETE CRC=0xB46F0A8F", 0xB46F0A8Fu},
        {"FLASH UPLOAD COMPLETE CRC=0Xb46f0a8f", 0xB46F0A8Fu},
        {"FLASH UPLOAD COMPLETE CRC=03027176079", 3027176079u},  // decimal, not octal
        {"FLASH UPLOAD COMPLETE CRC=0x12 after", 0x12u},
        {"FLASH UPLOAD COMPLETE", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=0x", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=0x0x12", std::nullopt},  // taken as 0x12 before
        {"FLASH UPLOAD COMPLETE CRC=+12", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC= 12", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=12ab", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=0x100000000", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=4294967296", std::nullopt},
        {"FLASH UPLOAD COMPLETE CRC=0x0000000012", 0x12u},
    };
    for (const auto& c : completion) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(completion_crc(QString::fromUtf8(c.line)), c.crc);
    }
    const struct {
        const char* reply;
        std::optional<uint32_t> crc;
    } replies[] = {
        {"OK 0xB46F0A8F", 0xB46F0A8Fu}, {"OK UC b46f0a8f", 0xB46F0A8Fu},
        {"B46F0A8F", 0xB46F0A8Fu},      {"Command not defined", 0u},
        {"OK", std::nullopt},           {"OK ", std::nullopt},
        {"OK 0x0x12", std::nullopt},  // taken as 0x12 before
        {"OK 0x+12", std::nullopt},     {"OK\t12", std::nullopt},
        {"OK 1B46F0A8F", std::nullopt},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(crc_reply_value(QString::fromUtf8(c.reply)), c.crc);
    }
}

}  // namespace
