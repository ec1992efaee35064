// The terminal's rules for refusing commands and rendering replies.
#include <gtest/gtest.h>

#include "gui/windows/juvcmd_format.h"

namespace {

// The name is what precedes the first comma, with case and surrounding blanks ignored. FLASH,
// cut-down forms such as F or FLAS, and an empty name are refused; FLASHX, or FLASH in a later
// field, passes.
TEST(JuvcmdFormat, RefusedNames) {
    const struct {
        const char* command;
        bool refused;
    } cases[] = {
        {"FLASH", true}, {"flash,0,1024", true}, {" Fl ", true},
        {"F,1", true},   {"FLAS", true},         {"", true},
        {", 12", true},  {"FLASHX", false},      {"FLASHX,1", false},
        {"INFO", false}, {"TSET,FLASH", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_refused(QString::fromUtf8(c.command)), c.refused) << c.command;
}

// The suffix needs the address at the very start, a blank after the colon and 0x before the value.
// Short values are zero-padded to 16 digits; 0x12345 is 1 0010 0011 0100 0101, so its last digit
// drops out.
TEST(JuvcmdFormat, RegisterReadOutsGetTheirValueInBinary) {
    const struct {
        const char* reply;
        const char* shown;
    } cases[] = {
        {"0x0010: 0x3", "0x0010: 0x3 --> 0000 0000 0000 0011"},
        {"0x0010: 0x0", "0x0010: 0x0 --> 0000 0000 0000 0000"},
        {"0x4: 0xBEEF rest", "0x4: 0xBEEF rest --> 1011 1110 1110 1111"},
        // 17 binary digits: only the 16 leading ones are shown.
        {"0x10: 0x12345", "0x10: 0x12345 --> 1001 0001 1010 0010"},
        // Wider than any integer: still its leading digits.
        {"0x10: 0x000F0000000000000000000001",
         "0x10: 0x000F0000000000000000000001 --> 1111 0000 0000 0000"},
        {"reg 0x10: 0x3", "reg 0x10: 0x3"},
        {"0x10:0x3", "0x10:0x3"},
        {"0x10: 3", "0x10: 3"},
    };
    for (const auto& c : cases) {
        const RenderedReply r = render_reply(Reply::from_text(QString::fromUtf8(c.reply)));
        EXPECT_EQ(r.text, QString::fromUtf8(c.shown)) << c.reply;
        EXPECT_EQ(r.colour, QStringLiteral("black"));
    }
}

TEST(JuvcmdFormat, BytesAndTrailingNul) {
    // The explicit length keeps the final NUL in the array, so the three hex pairs show that
    // rendering dropped it.
    RenderedReply r = render_reply(Reply::from_bytes(QByteArray("\x01\xab\n\0", 4)));
    EXPECT_EQ(r.text, QStringLiteral("01ab0a"));
    EXPECT_EQ(r.colour, QStringLiteral("purple"));
    // Colour follows the kind of reply, not its content: even an empty byte reply is purple.
    r = render_reply(Reply::from_bytes(QByteArray()));
    EXPECT_EQ(r.text, QString());
    EXPECT_EQ(r.colour, QStringLiteral("purple"));
    // A text ending in LF NUL loses the NUL and is not read as a register read-out.
    r = render_reply(Reply::from_text(QString::fromLatin1("0x1: 0x3\n\0", 10)));
    EXPECT_EQ(r.text, QStringLiteral("0x1: 0x3\n"));
    EXPECT_EQ(r.colour, QStringLiteral("black"));
}

TEST(JuvcmdFormat, FlushedDataRequestKindsAndLineBreaks) {
    EXPECT_EQ(render_flushed(QByteArray(" \r\n")), QString());
    EXPECT_EQ(render_flushed(QByteArray(" a<b>&c\r\n")), QStringLiteral("a<b>&c"));
    // 0xff cannot occur in UTF-8, so everything is shown as hex, including the CR LF that is
    // trimmed from readable text.
    EXPECT_EQ(render_flushed(QByteArray("\xff\r\n")), QStringLiteral("ff0d0a"));
    EXPECT_TRUE(is_binary_request(QStringLiteral("SLAVE,SCANBIN")));
    EXPECT_TRUE(is_binary_request(QStringLiteral("get,BiN,2")));
    EXPECT_FALSE(is_binary_request(QStringLiteral("SLAVE,SCAN")));
    // The doubled backslash makes the input a literal backslash and n, as typed; only that pair
    // becomes a line feed.
    EXPECT_EQ(expand_line_breaks(QStringLiteral("A\\nB\\n")), QStringLiteral("A\nB\n"));
    EXPECT_EQ(expand_line_breaks(QStringLiteral("A\\tB")), QStringLiteral("A\\tB"));
}

}  // namespace
