// Line layout, level names, exception indentation and console colours of the formatters.
#include <gtest/gtest.h>

#include <memory>

#include "juvlog/formatters.h"
#include "juvlog/log.h"
#include "log_fixture.h"

namespace {

// The 123 ms tell the two time formats apart: SHORT_DATE_FORMAT prints ",123", the default format
// leaves them out.
const QDateTime WHEN(QDate(2021, 12, 15), QTime(14, 30, 5, 123));

// Calls the layout directly, without logger or appender, so no level threshold can hold a record
// back and the time is always WHEN.
std::string format_with(log4cplus::Layout& layout, log4cplus::LogLevel level,
                        const std::string& name, const std::string& message) {
    std::ostringstream out;
    layout.formatAndAppend(out, make_event(name, level, message, WHEN));
    return out.str();
}

TEST(Formatters, LinesCarryTimeNameAndLevel) {
    juvlog::register_components();
    juvlog::IndentedExceptionFormatter standard;
    juvlog::IndentedExceptionFormatter short_time(juvlog::SHORT_DATE_FORMAT);
    // The cases cover both time formats, the added levels, and the names WARNING and CRITICAL for
    // log4cplus's WARN and FATAL. The value 15000 has no name and falls back to "Level 15000".
    struct Case {
        log4cplus::Layout* layout;
        log4cplus::LogLevel level;
        const char* expected;
    } cases[] = {
        {&standard, juvlog::DEVICE_LOG_LEVEL,
         "15-12-2021 14:30:05 juvui.juvdevice:DEVICE:message\n"},
        {&standard, juvlog::BINARY_LOG_LEVEL,
         "15-12-2021 14:30:05 juvui.juvdevice:BINARY:message\n"},
        {&short_time, log4cplus::WARN_LOG_LEVEL,
         "2021-12-15 14:30:05,123 juvui.juvdevice:WARNING:message\n"},
        {&short_time, log4cplus::FATAL_LOG_LEVEL,
         "2021-12-15 14:30:05,123 juvui.juvdevice:CRITICAL:message\n"},
        {&standard, 15000, "15-12-2021 14:30:05 juvui.juvdevice:Level 15000:message\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_with(*c.layout, c.level, "juvui.juvdevice", "message"), c.expected);
}

TEST(Formatters, ExceptionTextFollowsIndentedByATab) {
    juvlog::IndentedExceptionFormatter formatter;
    // EXCEPTION_MARKER divides the message from the exception text and does not appear in the
    // output. The text ends in a newline, which must not add an empty indented line: two lines in,
    // two tabbed lines out.
    const std::string message =
        std::string("Lock failed") + juvlog::EXCEPTION_MARKER + "DeviceError: line 1\nline 2\n";
    EXPECT_EQ(format_with(formatter, log4cplus::ERROR_LOG_LEVEL, "app", message),
              "15-12-2021 14:30:05 app:ERROR:Lock failed\n\tDeviceError: line 1\n\tline 2\n");
}

TEST(Formatters, ConsoleColourWrapsTheWholeIndentedRecord) {
    juvlog::ColouredIndentedExceptionFormatter formatter(juvlog::SHORT_DATE_FORMAT);
    const std::string line = "2021-12-15 14:30:05,123 n:";
    // Each colour code stands before the time, and "\x1b[39m", which restores the default
    // foreground, stands before the final newline, so the colour does not run on into the next
    // line.
    struct Case {
        log4cplus::LogLevel level;
        const char* name;
        const char* colour;
    } cases[] = {
        {log4cplus::DEBUG_LOG_LEVEL, "DEBUG", "\x1b[32m"},
        {log4cplus::INFO_LOG_LEVEL, "INFO", "\x1b[37m"},
        {log4cplus::WARN_LOG_LEVEL, "WARNING", "\x1b[33m"},
        {log4cplus::ERROR_LOG_LEVEL, "ERROR", "\x1b[35m"},
        {log4cplus::FATAL_LOG_LEVEL, "CRITICAL", "\x1b[31m"},
        {juvlog::DEVICE_LOG_LEVEL, "DEVICE", "\x1b[36m"},
        {juvlog::BINARY_LOG_LEVEL, "BINARY", "\x1b[94m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_with(formatter, c.level, "n", "m"),
                  c.colour + line + c.name + ":m\x1b[39m\n")
            << c.name;
    }
    // A level without a colour is written plain.
    EXPECT_EQ(format_with(formatter, log4cplus::TRACE_LOG_LEVEL, "n", "m"), line + "TRACE:m\n");

    // One colour code and one reset enclose all three lines. Unlike in the plain test, the
    // exception text has no final newline, yet the record still ends in exactly one.
    const std::string with_exception = std::string("m") + juvlog::EXCEPTION_MARKER + "E: x\ny";
    EXPECT_EQ(format_with(formatter, log4cplus::ERROR_LOG_LEVEL, "n", with_exception),
              "\x1b[35m" + line + "ERROR:m\n\tE: x\n\ty\x1b[39m\n");
}

}  // namespace
