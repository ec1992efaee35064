#pragma once
// Logging front end used by every module: named loggers, the two device-traffic levels
// below DEBUG, and QString-friendly calls.
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QString>

namespace juvlog {

// log4cplus counts DEBUG as 10000; the device levels sit below it in the same proportion
// as 6 and 3 sit below 10.
constexpr log4cplus::LogLevel DEVICE_LOG_LEVEL = 6000;
constexpr log4cplus::LogLevel BINARY_LOG_LEVEL = 3000;

// Registers the names "DEVICE" and "BINARY" with log4cplus (idempotent, thread-safe).
void register_levels();

// The logger named after a module's source path, e.g. "juvui.juvdevice".
log4cplus::Logger get(const char* name);

inline void log(const log4cplus::Logger& logger, log4cplus::LogLevel level, const QString& msg) {
    if (logger.isEnabledFor(level)) logger.forcedLog(level, msg.toStdString());
}
inline void debug(const log4cplus::Logger& l, const QString& m) { log(l, log4cplus::DEBUG_LOG_LEVEL, m); }
inline void info(const log4cplus::Logger& l, const QString& m) { log(l, log4cplus::INFO_LOG_LEVEL, m); }
inline void warning(const log4cplus::Logger& l, const QString& m) { log(l, log4cplus::WARN_LOG_LEVEL, m); }
inline void error(const log4cplus::Logger& l, const QString& m) { log(l, log4cplus::ERROR_LOG_LEVEL, m); }
inline void critical(const log4cplus::Logger& l, const QString& m) { log(l, log4cplus::FATAL_LOG_LEVEL, m); }
inline void device(const log4cplus::Logger& l, const QString& m) { log(l, DEVICE_LOG_LEVEL, m); }
inline void binary(const log4cplus::Logger& l, const QString& m) { log(l, BINARY_LOG_LEVEL, m); }

// A logged message may carry an exception's text after this marker; the formatters drop the
// marker and indent each line of the exception text by one tab.
inline constexpr char EXCEPTION_MARKER = '\x1e';

// Logs at ERROR with the exception's text attached.
void exception(const log4cplus::Logger& logger, const QString& msg, const std::exception& e);

}  // namespace juvlog
