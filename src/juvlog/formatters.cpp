/*
 * Turns log records into text lines. The format string is split once, at construction, into
 * literal and field parts, and format() joins them for each record. A message is cut at
 * EXCEPTION_MARKER, and what follows goes through the virtual format_exception(), where the
 * indenting mixin steps in. formatAndAppend() calls the virtual format(), so the colouring mixin
 * can wrap the finished record, and adds the line end outside the colour.
 */
#include "juvlog/formatters.h"

#include <log4cplus/helpers/property.h>
#include <log4cplus/helpers/timehelper.h>

#include "juvlog/log.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace juvlog {

std::string level_name(log4cplus::LogLevel level) {
    if (level == log4cplus::WARN_LOG_LEVEL) return "WARNING";
    if (level == log4cplus::FATAL_LOG_LEVEL) return "CRITICAL";
    // log4cplus answers "UNKNOWN" for a number that no registered method names, so 12345 becomes
    // "Level 12345".
    const log4cplus::tstring& name = log4cplus::getLogLevelManager().toString(level);
    if (name.empty() || name == LOG4CPLUS_TEXT("UNKNOWN")) return "Level " + std::to_string(level);
    return name;
}

StandardFormatter::StandardFormatter(std::string date_format, std::string format)
    : date_format_(std::move(date_format)) {
    compile(format);
}

StandardFormatter::StandardFormatter(const log4cplus::helpers::Properties& properties)
    : log4cplus::Layout(properties) {
    date_format_ = properties.getProperty(LOG4CPLUS_TEXT("DateFormat"), DATE_FORMAT);
    compile(properties.getProperty(LOG4CPLUS_TEXT("Format"), LOG_FORMAT));
}

// Scans from left to right, collecting characters until a field begins. "{name}: {message}"
// becomes Name, the literal ": " and Message; an unknown field such as "{line}" stays in the
// output as literal text.
void StandardFormatter::compile(const std::string& format) {
    static const std::pair<const char*, Field> fields[] = {{"{asctime}", Field::Time},
                                                           {"{name}", Field::Name},
                                                           {"{levelname}", Field::Level},
                                                           {"{message}", Field::Message}};
    std::string literal;
    for (size_t i = 0; i < format.size();) {
        bool matched = false;
        for (const auto& [token, field] : fields) {
            if (format.compare(i, std::char_traits<char>::length(token), token) != 0) continue;
            if (!literal.empty()) parts_.emplace_back(Field::Literal, std::move(literal));
            // A moved-from string has no guaranteed content, so it is emptied before reuse.
            literal.clear();
            parts_.emplace_back(field, std::string());
            i += std::char_traits<char>::length(token);
            matched = true;
            break;
        }
        if (!matched) literal += format[i++];
    }
    if (!literal.empty()) parts_.emplace_back(Field::Literal, std::move(literal));
}

std::string StandardFormatter::format(const log4cplus::spi::InternalLoggingEvent& event) const {
    const std::string& message = event.getMessage();
    const size_t marker = message.find(EXCEPTION_MARKER);
    std::string text;
    for (const auto& [field, literal] : parts_) {
        switch (field) {
            case Field::Literal:
                text += literal;
                break;
            case Field::Time:
                text += log4cplus::helpers::getFormattedTime(date_format_, event.getTimestamp());
                break;
            case Field::Name:
                text += event.getLoggerName();
                break;
            case Field::Level:
                text += level_name(event.getLogLevel());
                break;
            case Field::Message:
                // Without a marker, the position is npos and the whole message is copied; with the
                // marker at 11, the first 11 characters are.
                text.append(message, 0, marker);
                break;
        }
    }
    // Trailing line breaks are dropped, since indent_lines() would turn them into lines holding
    // just a tab.
    if (marker != std::string::npos) {
        std::string exception_text = message.substr(marker + 1);
        while (!exception_text.empty() && exception_text.back() == '\n') exception_text.pop_back();
        text += '\n';
        text += format_exception(exception_text);
    }
    return text;
}

std::string StandardFormatter::format_exception(const std::string& text) const {
    return text;
}

void StandardFormatter::formatAndAppend(log4cplus::tostream& output,
                                        const log4cplus::spi::InternalLoggingEvent& event) {
    // format() returns its complete text before the output is touched, so a failure there leaves
    // no half-written line.
    try {
        output << format(event) << '\n';
    } catch (...) {
        // A record that cannot be formatted is lost; the program goes on.
    }
}

std::string indent_lines(const std::string& text) {
    std::string indented = "\t";
    // The tab follows each line break, so "a\nb" gives "\ta\n\tb"; empty text still gives one tab.
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += '\t';
    }
    return indented;
}

const char* level_colour(log4cplus::LogLevel level) {
    switch (level) {
        case log4cplus::DEBUG_LOG_LEVEL:
            return "\x1b[32m";
        case log4cplus::INFO_LOG_LEVEL:
            return "\x1b[37m";
        case log4cplus::WARN_LOG_LEVEL:
            return "\x1b[33m";
        case log4cplus::ERROR_LOG_LEVEL:
            return "\x1b[35m";
        case log4cplus::FATAL_LOG_LEVEL:
            return "\x1b[31m";
        case DEVICE_LOG_LEVEL:
            return "\x1b[36m";
        case BINARY_LOG_LEVEL:
            return "\x1b[94m";
        default:
            // Levels match by exact number. The empty string tells ColouredTextMixin to return the
            // text without a reset sequence either.
            return "";
    }
}

void prepare_console_for_colour() {
#if defined(_WIN32)
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode() fails when the output is redirected to a file or pipe, and nothing is
    // changed then. The existing mode bits are kept.
    if (console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode))
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

}  // namespace juvlog
