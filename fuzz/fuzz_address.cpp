// The launcher's command line and the device address it hands to the link. Arguments are
// the input's lines.
#include "core/link/juvdevice.h"
#include "core/program/command_line.h"
#include "fuzz_support.h"

// Turns the input into arguments, parses them and passes any resulting address on to the address
// parser, aborting when a result breaks a rule; AssertionError and NetworkError count as ordinary
// refusals.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init();
    if (size < 1) return 0;
    const uchar mode = data[0];
    const QStringList args = QString::fromUtf8(fuzz::bytes(data + 1, size - 1)).split(QLatin1Char('\n'));
    const juvui::CommandLine cl =
        juvui::parse_command_line(args, mode & 1, {QStringLiteral("--demo"), QStringLiteral("--juv")});
    // A parse error and an address exclude each other.
    if (!cl.error.isEmpty() && cl.address) abort();
    if (cl.address && cl.address->startsWith(QLatin1String("--"))) abort();
    if (!cl.address || *cl.address == QLatin1String("-")) return 0;
    // Bit 1 decides whether a port is passed and the upper six bits give it, so 0x16 passes 5 and
    // the range is 0 to 63.
    const std::optional<int> port = (mode & 2) ? std::optional<int>(mode >> 2) : std::nullopt;
    try {
        const DeviceAddress address = parse_device_address(*cl.address, port);
        if (address.is_usb) return 0;
        if (!address.connection.contains(QLatin1Char(':'))) abort();
        try {
            const auto [host, tcp_port] = split_host_port(address.connection);
            if (tcp_port == 0) abort();
            (void)host;
        } catch (const NetworkError&) {
        }
    } catch (const AssertionError&) {
    }
    return 0;
}
