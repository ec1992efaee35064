// Reply parsing and the module functions that need no link.
#include <gtest/gtest.h>

#include <QTemporaryFile>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/firmware/file_crc.h"
#include "core/link/juvdevice.h"
#include "core/link/serial_link.h"

namespace {

// One row of the table below. A NaN can mark the error rows because no conversion result could
// ever compare equal to it.
struct ConversionCase {
    const char* value;
    const char* unit;
    double expected;  // NAN: "Units mismatch"
};

class ConvertMeasurement : public ::testing::TestWithParam<ConversionCase> {};

// Rows are split with isnan, since NaN equals nothing, itself included. An exception of another
// type than AssertionError passes the catch and fails the test as well.
TEST_P(ConvertMeasurement, ConvertsOrRefuses) {
    const auto& c = GetParam();
    if (std::isnan(c.expected)) {
        try {
            convert_measurement(QString::fromUtf8(c.value), QString::fromUtf8(c.unit));
            FAIL() << "no error for " << c.value;
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "Units mismatch");
        }
    } else {
        // The comparison allows a few units in the last place, because scaling by powers of ten,
        // as from 0.123 A to 123 mA, is not exact in binary floating point.
        EXPECT_DOUBLE_EQ(convert_measurement(QString::fromUtf8(c.value), QString::fromUtf8(c.unit)),
                         c.expected);
    }
}

// Traced: "0.5 A,1 V" is cut at the comma to "0.5 A", and A to mA multiplies by 1000, giving 500.
// "1.5  mA" has two blanks, so its second field is empty and does not match mA. An empty target
// unit, as in the "25.03 C,stable" row, returns the number unscaled.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertMeasurement,
                         ::testing::Values(ConversionCase{"0.123 A", "mA", 123.0},
                                           ConversionCase{"123 mA", "A", 0.123},
                                           ConversionCase{"5 V", "mA", NAN},
                                           ConversionCase{"5", "mA", NAN},
                                           ConversionCase{"25.03 C,stable", "", 25.03},
                                           ConversionCase{"25.03 C", "C", 25.03},
                                           ConversionCase{"2 kHz", "MHz", 0.002},
                                           ConversionCase{"7 m", "m", 7.0},
                                           // The unit is the second blank-separated field
                                           // before the first comma, even an empty one.
                                           ConversionCase{"0.5 A extra", "mA", 500.0},
                                           ConversionCase{"0.5 A,1 V", "mA", 500.0},
                                           ConversionCase{"2 kHz,", "MHz", 0.002},
                                           ConversionCase{"1.5  mA", "mA", NAN},
                                           ConversionCase{"1.5 ,mA", "mA", NAN}));

TEST(ConvertMeasurement, NotANumberAndIntegers) {
    // The unit matches here, so the number alone is at fault; that raises ValueError, not the
    // AssertionError of a unit mismatch.
    EXPECT_THROW(convert_measurement(QStringLiteral("abc mA"), QStringLiteral("mA")), ValueError);
    EXPECT_THROW(convert_measurement(QStringLiteral(""), QString()), ValueError);
    EXPECT_EQ(convert_measurement(QStringLiteral("42 mA"), QStringLiteral("mA"), QString(), NumberType::Int), 42);
    // An integer conversion refuses a fraction instead of cutting 4.2 down to 4.
    EXPECT_THROW(convert_measurement(QStringLiteral("4.2"), QString(), QString(), NumberType::Int), ValueError);
    // In the numeric form the target unit comes before the source unit: 0.5 A expressed in mA is
    // 500.
    EXPECT_DOUBLE_EQ(convert_measurement(0.5, QStringLiteral("mA"), QStringLiteral("A")), 500.0);
}

// The result is true when the second version is not below the first. Fields compare as numbers, so
// 1.10.0 passes against 1.4.3 because 10 > 4, although "10" sorts before "4" as text. Against
// "1.4" two fields are compared and the 3 is left out. A field such as "4b" raises ValueError.
TEST(CheckVersion, ComparesCommonFieldsNumerically) {
    EXPECT_TRUE(check_version("1.4.3", "1.4"));
    EXPECT_TRUE(check_version("1.4.3", "1.10.0"));
    EXPECT_TRUE(check_version("1.4.3", "1.4.3"));
    EXPECT_FALSE(check_version("1.4.3", "1.4.2"));
    EXPECT_FALSE(check_version("1.4.3", "0.99.99"));
    EXPECT_THROW(check_version("1.4.3", "1.4b.3"), ValueError);
}

TEST(ParseDict, CommaAndLineSeparatedAndOkPrefix) {
    const QStringList keys = {"A", "B", "C"};
    // The four spellings must give the same three keys: the "OK " prefix must not end up in the
    // first key, and the trailing comma of the last one must not add an empty fourth.
    for (const QString& reply : {QStringLiteral("A: 1, B: 2, C: 3"), QStringLiteral("A: 1\r\nB: 2\r\nC: 3"),
                                 QStringLiteral("OK A: 1, B: 2, C: 3"), QStringLiteral("A:1,B:2,C:3,")}) {
        const TextDict d = parse_dict(reply);
        EXPECT_EQ(d.keys(), keys) << reply.toStdString();
        EXPECT_EQ(d.value("A"), "1");
        EXPECT_EQ(d.value("C"), "3");
    }
    // Values stay text, so "0A" keeps its leading zero.
    EXPECT_EQ(parse_dict("LOCK:0A,KPX:12.5").value("LOCK"), "0A");
}

TEST(ParseDict, RefusesWhatIsNoDictionary) {
    // One reply has no payload, one has no colon, and "A:1:2" has two colons in one field, which
    // leaves no single key and value.
    for (const char* reply : {"OK", "12.5 mA", "A:1:2"}) {
        try {
            parse_dict(QString::fromUtf8(reply), "SLAVE,STATUS", QStringLiteral("127.0.0.1:7802"));
            FAIL() << reply;
        } catch (const DeviceError& e) {
            // The error carries a fixed text in place of the reply, while the query passed in
            // comes back unchanged for the message.
            EXPECT_EQ(e.resp, "Not a dictionary");
            EXPECT_EQ(e.query, QStringLiteral("SLAVE,STATUS"));
        }
    }
}

TEST(IdentityLine, FormOfAnInfoReply) {
    // Each dash is a possible place to split the second field, so a matcher that retried at every
    // one would need a number of steps that grows with the square of 200000. No time is measured
    // here; such a matcher would show as a test that hangs.
    const QString dashes = QStringLiteral("KPX ") + QString(200000, QLatin1Char('-'));
    const struct {
        QString reply;
        bool identity;
    } cases[] = {
        {"KPX KPXD-ILD-R3 1.4.3 Sim Driver KPX00042", true},
        {"KPX KPXD-R2 IAP-1.0", true},
        {"K_2 - x", true},
        {"KPX KPXD-ILD 1.4.3\n", true},
        {"KPX KPXD 1.4.3 name", true},      // an older unit's board: the code alone
        {"Temp OK, TEC on", false},         // a field with a comma
        {"A: 1, B: 2", false},              // a dictionary
        {"KPX KPXD-ILD-R3", false},         // no version
        {"KPX KPXD-ILD  1.4.3", false},     // two blanks before the version
        {"KPX  KPXD-ILD 1.4.3", false},     // two blanks after the type
        {"1PX KPXD-ILD 1.4.3", false},      // type not starting with a letter
        {"KP-X KPXD-ILD 1.4.3", false},     // type with a dash
        {"OK", false},
        {"", false},
        {dashes, false},                    // a long reply of dashes: answered at once
        {dashes + " 1", true},
    };
    // The failure text is cut to 60 characters so that the 200000-character rows do not flood the
    // log.
    for (const auto& c : cases) EXPECT_EQ(is_identity_line(c.reply), c.identity) << c.reply.left(60).toStdString();
}

TEST(ParseInfo, FieldsAndBoard) {
    // The four fields are type, board, version, and name with serial. The board "KPXD-ILD-R3"
    // splits at its dashes into code, model and revision 3; the last word of "Sim Driver KPX00042"
    // becomes the serial and the rest the name.
    DeviceInfo d = parse_info({"KPX", "KPXD-ILD-R3", "1.4.3", "Sim Driver KPX00042"});
    EXPECT_EQ(d.type, "KPX");
    EXPECT_EQ(d.code, "KPXD");
    EXPECT_EQ(d.model, QStringLiteral("ILD"));
    EXPECT_EQ(d.rev, 3);
    EXPECT_EQ(d.name, "Sim Driver");
    EXPECT_EQ(d.serial, "KPX00042");
    EXPECT_FALSE(d.iap);

    // With one part after the code and no number in it, the model stays unset and the revision is
    // 0. The "-IAP" in the version sets the flag, and an empty last field gives empty name and
    // serial, not an error.
    d = parse_info({"KPX", "KPXD-RevA", "1.0.0-IAP", ""});
    EXPECT_FALSE(d.model.has_value());
    EXPECT_EQ(d.rev, 0);
    EXPECT_TRUE(d.iap);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.serial, "");

    EXPECT_THROW(parse_info({"KPX", "NODASH", "1", "x"}), ValueError);
}

TEST(DeviceErrorText, DebugFormAndMessage) {
    // Reply and query are both trimmed, so the line end of the device does not reach the message.
    DeviceError e(" Unknown command \r\n", QStringLiteral(" FOO "), QStringLiteral("COM3"));
    EXPECT_STREQ(e.what(), "Unknown command");
    EXPECT_EQ(e.debug_string(), "DeviceError(\"Unknown command\", tried \"FOO\", <COM3>)");
    // Query and port are left out of the debug form when they were not given.
    EXPECT_EQ(DeviceError("timed out").debug_string(), "DeviceError(\"timed out\")");
}

// A reply of a device that streamed without end once became a 160 KB log line, which stalled
// the device server on a full error pipe: messages quote at most kMaxQuoted characters.
TEST(DeviceErrorText, OverlongRepliesAreClippedInMessages) {
    const QString reply(100000, QLatin1Char('x'));
    const DeviceError e(reply, QStringLiteral("ISET"));
    EXPECT_EQ(e.resp, reply.left(kMaxQuoted) + "... (100000 characters in all)");
    EXPECT_EQ(QString::fromUtf8(e.what()), e.resp);
    // A reply of exactly kMaxQuoted characters passes unchanged; the clipping and its note begin
    // at one more.
    EXPECT_EQ(DeviceError(reply.left(kMaxQuoted)).resp, reply.left(kMaxQuoted));
    try {
        convert_measurement(reply);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& v) {
        // The extra 100 characters leave room for the wording around the quoted part, yet a
        // message with the whole reply would be far above the limit.
        EXPECT_LT(std::strlen(v.what()), size_t(kMaxQuoted + 100));
    }
}

TEST(USBErrorText, ThreeRules) {
    EXPECT_STREQ(USBError("x", "Something went wrong configuring").what(),
                 "Error configuring USB port; unplug USB then try again");
    EXPECT_STREQ(USBError("ClearCommError failed (EIO)").what(), "Device disconnected");
    // The text is kept up to the port name, and the errno detail behind it is dropped.
    EXPECT_STREQ(USBError("could not open port COM9: [Errno 2] No such file").what(),
                 "could not open port COM9");
}

TEST(USBErrorText, PortWithoutPermissionNamesTheDialoutGroup) {
    // The text is built by serial_open_error and then shortened by USBError, so the wording of the
    // two must fit together; changing one alone can lose the hint.
    for (const int err : {EACCES, EPERM}) {
        const QString msg = serial_open_error(QStringLiteral("/dev/ttyACM0"), err);
        const QString shown = QString::fromUtf8(USBError(msg, msg).what());
        EXPECT_TRUE(shown.startsWith("could not open port /dev/ttyACM0, permission denied"))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains("group \"dialout\"")) << shown.toStdString();
        EXPECT_TRUE(shown.contains("usermod -aG dialout")) << shown.toStdString();
    }
    // The counter-case: a missing device gets the short message without the group advice.
    const QString missing = serial_open_error(QStringLiteral("/dev/ttyACM9"), ENOENT);
    EXPECT_STREQ(USBError(missing, missing).what(), "could not open port /dev/ttyACM9");
}

TEST(ReplyDecoding, TextKeepsEveryByteAndInvalidUtf8StaysRaw) {
    // The length is given because a QByteArray built from the bare literal would stop at the NUL
    // after 5 bytes instead of holding all 8.
    const Reply nul = Reply::decode(QByteArray("done\n\0\r\n", 8));
    ASSERT_TRUE(nul.is_text());
    EXPECT_EQ(nul.text().size(), 8);
    // The literal is split before "C" because a hex escape takes every hex digit that follows, and
    // C is one.
    EXPECT_EQ(Reply::decode("25.0 \xc2\xb0" "C").text(), QString::fromUtf8("25.0 \xc2\xb0" "C"));
    // The byte 0xff occurs nowhere in valid UTF-8, so the reply cannot become text.
    EXPECT_FALSE(Reply::decode("\xff\xfe").is_text());
    EXPECT_FALSE(Reply::decode("\xc2").is_text());  // a sequence cut short
}

TEST(Escaping, RendersControlAndHighBytes) {
    EXPECT_EQ(escaped(QByteArray("OK\r\n\t\x01\xff", 7)), "'OK\\r\\n\\t\\x01\\xff'");
}

TEST(Script, SkipsCommentsAndBlanksWithLineNumbers) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("# header\n\nTEC,ON   # switch on\n   \nISET,100 mA\n#\n  RAMP,SPAN,1.0\n");
    // Closing writes the buffered text out before the script is opened by name; the file itself
    // stays until the QTemporaryFile is destroyed.
    file.close();
    auto script = load_script(file.fileName());
    std::vector<std::pair<int, QString>> got;
    while (auto line = script->next()) got.push_back(*line);
    const std::vector<std::pair<int, QString>> want = {
        {3, "TEC,ON"}, {5, "ISET,100 mA"}, {7, "RAMP,SPAN,1.0"}};
    EXPECT_EQ(got, want);
    // A missing file raises at load time, before any call of next().
    EXPECT_THROW(load_script("/nonexistent/script.txt"), std::runtime_error);
}

TEST(FileCrc, KnownValuesAndMissingFile) {
    QTemporaryFile empty;
    ASSERT_TRUE(empty.open());
    empty.close();
    // The CRC-32 of no bytes is 0, written with all eight hex digits.
    EXPECT_EQ(crc32(empty.fileName()), QStringLiteral("00000000"));
    QTemporaryFile text;
    ASSERT_TRUE(text.open());
    text.write("123456789");
    text.close();
    // This is the standard check value of CRC-32 for the digits 1 to 9, in upper-case hex.
    EXPECT_EQ(crc32(text.fileName()), QStringLiteral("CBF43926"));
    // An unreadable file gives no value at all, which keeps it apart from an empty file with its
    // "00000000".
    EXPECT_FALSE(crc32("/nonexistent/file.bin").has_value());
}

}  // namespace
