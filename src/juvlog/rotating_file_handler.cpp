/*
 * Measures the log file before each write and rotates it first if the formatted record would take
 * it past max_bytes_, leaving the renaming of backups to log4cplus's rollover().
 */
#include "juvlog/rotating_file_handler.h"

#include <log4cplus/helpers/property.h>
#include <log4cplus/helpers/stringhelper.h>

#include <cstdlib>

namespace juvlog {

namespace {

long parse_size(const log4cplus::helpers::Properties& properties, long fallback) {
    const log4cplus::tstring text =
        log4cplus::helpers::toUpper(properties.getProperty(LOG4CPLUS_TEXT("MaxFileSize")));
    if (text.empty()) return fallback;
    // atol() stops at the first non-digit, so the suffix can stay: "512kb" is upper-cased, read as
    // 512 and multiplied to 524288. Zero, negative or non-numeric values end in the fallback.
    long size = std::atol(text.c_str());
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "MB") == 0)
        size *= 1024 * 1024;
    else if (text.size() > 2 && text.compare(text.size() - 2, 2, "KB") == 0)
        size *= 1024;
    return size > 0 ? size : fallback;
}

}  // namespace

SizeRotatingFileHandler::SizeRotatingFileHandler(const log4cplus::helpers::Properties& properties)
    : log4cplus::RollingFileAppender(properties),
      max_bytes_(parse_size(properties, 10 * 1024 * 1024)) {}

SizeRotatingFileHandler::~SizeRotatingFileHandler() {
    destructorImpl();
}

void SizeRotatingFileHandler::append(const log4cplus::spi::InternalLoggingEvent& event) {
    try {
        if (!out.good() && !reopen()) return;
        const log4cplus::tstring& text = formatEvent(event);
        // The position at the end is the file's size. With a limit of 1000 and 950 bytes written,
        // a 50-byte record still fits and a 51-byte one rotates.
        out.seekp(0, std::ios_base::end);
        const std::streamoff size = out.tellp();
        // An empty file takes the record however long it is, rather than rotating for nothing.
        if (size > 0 && size + static_cast<std::streamoff>(text.size()) > max_bytes_) rollover();
        out << text;
        if (immediateFlush) out.flush();
    } catch (...) {
        // Logging must never break the program; the record is lost.
    }
}

}  // namespace juvlog
