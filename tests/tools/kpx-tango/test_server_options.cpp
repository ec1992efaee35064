// kpx-tango's command line: what reaches the control system's runtime, and what is refused.
#include <gtest/gtest.h>

#include "server_options.h"

namespace {

// Turns a command line written as one string into the argument list for parse_options, so each
// test reads like a shell command. It cuts at spaces and knows no quoting, so no argument here can
// hold a space or be empty. The tests compare the resulting ServerOptions, or expect a UsageError.
QStringList split(const char* text) {
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(ServerOptions, PassesTheRuntimeItsOwnOptions) {
    const ServerOptions o = parse_options(split(
        "lab1 -nodb --address 127.0.0.1:7802 -dlist a/b/c -ORBendPoint giop:tcp:127.0.0.3:0"));
    EXPECT_EQ(o.instance, QStringLiteral("lab1"));
    EXPECT_EQ(o.address.value_or(QString()), QStringLiteral("127.0.0.1:7802"));
    // --address and its value are taken out, the other arguments keep their order, the program
    // name goes in front and the socket permission is appended at the end.
    EXPECT_EQ(o.tango_args, split("kpx-tango lab1 -nodb -dlist a/b/c -ORBendPoint "
                                  "giop:tcp:127.0.0.3:0 -ORBunixTransportPermission 0600"));
    // The host part of the end point, without the port.
    EXPECT_EQ(o.listen_ip, QStringLiteral("127.0.0.3"));

    // With a database the address may come from the device property.
    const ServerOptions db = parse_options(split("lab1 -v4"));
    EXPECT_FALSE(db.address.has_value());
    EXPECT_EQ(db.tango_args, split("kpx-tango lab1 -v4 -ORBunixTransportPermission 0600"));
    // A permission given on the command line is the operator's choice, passed on alone.
    EXPECT_EQ(parse_options(split("lab1 -ORBunixTransportPermission 0660")).tango_args,
              split("kpx-tango lab1 -ORBunixTransportPermission 0660"));
    EXPECT_TRUE(parse_options(split("--help")).help);
    EXPECT_TRUE(parse_options(split("--version")).version);
}

TEST(ServerOptions, RefusesEndPointsWithoutOneAddress) {
    const char* const refused[] = {
        "lab1 --address h -nodb -dlist a/b/c",
        "lab1 --address h -nodb -ORBendPoint giop:tcp:127.0.0.1:1",
        "lab1 --address h -nodb -dlist a/b/c -ORBendPoint giop:tcp::10000",
        "lab1 --address h -nodb -dlist a/b/c -ORBendPoint giop:tcp:0.0.0.0:10000",
        "lab1 --address h -nodb -dlist a/b/c -ORBendPoint giop:tcp:[::]:10000",
        "lab1 --address h -nodb -dlist a/b/c -ORBendPoint giop:tcp:somehost:10000",
        "lab1 -ORBendPoint giop:tcp::10000",
        "lab1 -nodb -dlist a/b/c -ORBendPoint giop:tcp:127.0.0.1:10000",
        "-nodb lab1 --address h -dlist a/b/c -ORBendPoint giop:tcp:127.0.0.1:10000",
        "lab1 --address",
        // One address names one driver.
        "lab1 --address h -nodb -dlist a/b/c,a/b/d -ORBendPoint giop:tcp:127.0.0.1:10000",
    };
    for (const char* args : refused) {
        SCOPED_TRACE(args);
        EXPECT_THROW(parse_options(split(args)), UsageError);
    }
    // Same form as the refused [::] row, so it is the wildcard that is refused there and not the
    // brackets of IPv6.
    EXPECT_NO_THROW(parse_options(
        split("lab1 --address h -nodb -dlist a/b/c -ORBendPoint giop:tcp:[::1]:10000")));
}

}  // namespace
