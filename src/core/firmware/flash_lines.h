#pragma once
// How the updater reads what a flash unit says during an upload: the erase countdown, the
// transfer's acknowledgements and its completion line, and the checksum the unit reports on
// that line or in answer to CRC. Text in, verdict out: the upload (fwupd.cpp) acts on them.
//
// Numbers are read exactly: ASCII digits only, no sign and no blank inside, nothing above the
// field's range. An error named anywhere in a line wins over a completion in the same line.
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

namespace fwupd {

// One reply during the erase wait (the reply to FLASH first).
struct EraseReport {
    enum Kind {
        Other,      // nothing the wait acts on
        Complete,   // "FLASH ERASE COMPLETE"
        Failed,     // "ERR:" anywhere; `error` is the text after it up to the first CR LF
        Countdown,  // a whole decimal number: the blocks still to erase, in `remaining`
    };
    Kind kind = Other;
    qint64 remaining = 0;
    QString error;
};
EraseReport read_erase_report(const QString& reply);

// One complete line of the transfer, stripped of white space.
struct TransferReport {
    enum Kind {
        Blank,      // empty: skipped
        Complete,   // "FLASH UPLOAD COMPLETE": the transfer ends with this line
        Failed,     // "ERR" anywhere: the transfer fails with the line
        Received,   // the whole number after the last "," (0 to the image size) in `received`
        Other,      // no ",": ignored
        Malformed,  // a count that is not a whole number or lies outside 0 to the image size
    };
    Kind kind = Blank;
    qint64 received = 0;
};
TransferReport read_transfer_line(const QString& line, qint64 total);

// The checksum after the first "CRC=" of a completion line: "0x" (or "0X") and hexadecimal
// digits, or decimal digits (a leading zero is not octal), up to a blank or the line's end, at
// most 0xFFFFFFFF. Nothing when the line has no "CRC=" or the number is not exactly so.
std::optional<uint32_t> completion_crc(const QString& line);

// The checksum in the reply to CRC: "Command not defined" gives 0 (the unit cannot say); a
// reply beginning with "OK" is cut to its last blank-separated word; what is left is
// hexadecimal digits, optionally after "0x". Nothing when it is not exactly so.
std::optional<uint32_t> crc_reply_value(const QString& reply);

// `text` as an unsigned number in `base` (10 or 16): ASCII digits only, at least one; nothing
// when anything else is there or the value exceeds `max`.
std::optional<quint64> read_digits(QStringView text, int base, quint64 max);

}  // namespace fwupd
