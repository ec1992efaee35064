/*
 * Connects the program's own levels and exceptions to log4cplus. Two conversion functions,
 * registered once per process, translate level names and numbers in both directions. get()
 * registers them before it hands out a logger, so those names are known by the time a logger
 * obtained there is used.
 */
#include "juvlog/log.h"

#include <log4cplus/loglevel.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace juvlog {

namespace {

log4cplus::tstring const& level_to_string(log4cplus::LogLevel level) {
    static const log4cplus::tstring device = LOG4CPLUS_TEXT("DEVICE");
    static const log4cplus::tstring binary = LOG4CPLUS_TEXT("BINARY");
    static const log4cplus::tstring none;
    if (level == DEVICE_LOG_LEVEL) return device;
    if (level == BINARY_LOG_LEVEL) return binary;
    // An empty result makes log4cplus ask its other conversion methods. The strings are static
    // because a reference is returned.
    return none;
}

log4cplus::LogLevel string_to_level(const log4cplus::tstring& name) {
    if (name == LOG4CPLUS_TEXT("DEVICE")) return DEVICE_LOG_LEVEL;
    if (name == LOG4CPLUS_TEXT("BINARY")) return BINARY_LOG_LEVEL;
    // The names our formatters print for log4cplus's WARN and FATAL, so that configuration
    // texts may use them as well.
    if (name == LOG4CPLUS_TEXT("WARNING")) return log4cplus::WARN_LOG_LEVEL;
    if (name == LOG4CPLUS_TEXT("CRITICAL")) return log4cplus::FATAL_LOG_LEVEL;
    // Means "not recognised here", so that log4cplus goes on to its other methods.
    return log4cplus::NOT_SET_LOG_LEVEL;
}

// "std::runtime_error" rather than the mangled "St13runtime_error".
std::string type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle() allocates the result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) return demangled.get();
#endif
    return mangled;
}

}  // namespace

void register_levels() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& manager = log4cplus::getLogLevelManager();
        manager.pushToStringMethod(level_to_string);
        manager.pushFromStringMethod(string_to_level);
    });
}

log4cplus::Logger get(const char* name) {
    register_levels();
    return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT(name));
}

void exception(const log4cplus::Logger& logger, const QString& msg, const std::exception& e) {
    // Checked first to spare building the text; forcedLog() then skips a second check. "Open
    // failed" with a std::runtime_error("timeout") becomes "Open failed", the marker and
    // "std::runtime_error: timeout".
    if (!logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) return;
    std::string text = msg.toStdString();
    text += EXCEPTION_MARKER;
    text += type_name(e);
    text += ": ";
    text += e.what();
    logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, text);
}

}  // namespace juvlog
