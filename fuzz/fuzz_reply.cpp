// The device's reply forms: decoding and escaping, the dictionary, a value with its unit, the
// version list, the identity line and the binary block header.
#include <QRegularExpression>

#include "core/link/juvdevice.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    const QByteArray raw = fuzz::bytes(data, size);

    const Reply reply = Reply::decode(raw);
    (void)reply.display();
    (void)escaped(raw);
    if (!reply.is_text()) {
        if (reply.bytes() != raw) abort();
        return 0;
    }
    const QString text = reply.text();
    if (text.toUtf8() != raw) abort();  // text replies keep every byte

    try {
        (void)parse_dict(text, QStringLiteral("cmd"));
    } catch (const DeviceError&) {
    }
    static const char* const units[] = {"", "A", "mA", "uA", "V", "kHz", "MHz", "C", "m", "nm"};
    const char* unit = units[raw.isEmpty() ? 0 : static_cast<uchar>(raw.front()) % 10];
    for (const NumberType type : {NumberType::Float, NumberType::Int}) {
        try {
            (void)convert_measurement(text, QString::fromLatin1(unit), QStringLiteral("mA"), type);
        } catch (const ValueError&) {
        } catch (const AssertionError&) {  // units of another base
        }
    }
    try {
        (void)parse_version_list(text);
    } catch (const DeviceError&) {
    }
    try {
        const int dot = text.indexOf(QLatin1Char('|'));
        (void)check_version(text.left(dot), text.mid(dot + 1));
    } catch (const ValueError&) {
    }
    // The identity test against the pattern it stands for, on replies short enough for the
    // pattern's backtracking.
    static const QRegularExpression identity(QStringLiteral("^[A-Za-z][A-Za-z0-9_]* [^ :,]+ [^ :,]+( |$)"));
    if (text.size() <= 512 && identity.match(text).hasMatch() != is_identity_line(text)) abort();
    if (is_identity_line(text)) {
        const QStringList fields = split_identity_line(text);
        if (fields.size() != 4) abort();
        try {
            (void)parse_info(fields);
        } catch (const ValueError&) {
        }
    }
    try {
        const std::optional<quint32> length = binary_block_length(raw.left(4));
        if (length && *length > MAX_BINARY_REPLY) abort();
    } catch (const DeviceError&) {
    }
    return 0;
}
