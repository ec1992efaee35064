#pragma once
// Layouts of the log lines: the plain line, the exception text indented by a tab, and the
// console's colour by level. They are registered with log4cplus under the names
// "juvlog::IndentedExceptionFormatter" and "juvlog::ColouredIndentedExceptionFormatter".
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include <string>
#include <utility>
#include <vector>

#include "juvlog/configuration.h"

namespace log4cplus::helpers {
class Properties;
}

namespace juvlog {

// The level's name as our lines print it: WARNING and CRITICAL for log4cplus's WARN and
// FATAL, DEVICE and BINARY for ours, "Level <n>" for numbers without a name.
std::string level_name(log4cplus::LogLevel level);

// Formats a record by `LOG_FORMAT` (fields {asctime}, {name}, {levelname}, {message}) with a
// strftime time format (log4cplus adds %q for milliseconds). An exception attached to the
// message after `EXCEPTION_MARKER` follows on the next line(s). Properties: "Format",
// "DateFormat".
class StandardFormatter : public log4cplus::Layout {
public:
    explicit StandardFormatter(std::string date_format = DATE_FORMAT,
                               std::string format = LOG_FORMAT);
    explicit StandardFormatter(const log4cplus::helpers::Properties& properties);

    void formatAndAppend(log4cplus::tostream& output,
                         const log4cplus::spi::InternalLoggingEvent& event) override;

    // The record without the line end.
    virtual std::string format(const log4cplus::spi::InternalLoggingEvent& event) const;

protected:
    // The exception text as it follows the message.
    virtual std::string format_exception(const std::string& text) const;

private:
    enum class Field { Literal, Time, Name, Level, Message };
    void compile(const std::string& format);

    std::string date_format_;
    std::vector<std::pair<Field, std::string>> parts_;
};

// Every line of the exception text begins with a tab.
std::string indent_lines(const std::string& text);

// The ANSI foreground colour sequence of a level, empty for levels without a colour.
const char* level_colour(log4cplus::LogLevel level);
inline constexpr char COLOUR_RESET[] = "\x1b[39m";

// Makes the console understand ANSI colour sequences (Windows); nothing to do elsewhere.
void prepare_console_for_colour();

template <class Base>
class IndentedExceptionMixin : public Base {
public:
    using Base::Base;

protected:
    std::string format_exception(const std::string& text) const override {
        return indent_lines(Base::format_exception(text));
    }
};

template <class Base>
class ColouredTextMixin : public Base {
public:
    template <class... Args>
    explicit ColouredTextMixin(Args&&... args) : Base(std::forward<Args>(args)...) {
        prepare_console_for_colour();
    }

    std::string format(const log4cplus::spi::InternalLoggingEvent& event) const override {
        std::string text = Base::format(event);
        const char* colour = level_colour(event.getLogLevel());
        if (*colour == '\0') return text;
        return colour + text + COLOUR_RESET;
    }
};

// "standard": the file's formatter.
class IndentedExceptionFormatter final : public IndentedExceptionMixin<StandardFormatter> {
public:
    using IndentedExceptionMixin::IndentedExceptionMixin;
};

// "short": the console's formatter; the indentation happens first, then the whole record is
// coloured.
class ColouredIndentedExceptionFormatter final
    : public ColouredTextMixin<IndentedExceptionMixin<StandardFormatter>> {
public:
    using ColouredTextMixin::ColouredTextMixin;
};

}  // namespace juvlog
