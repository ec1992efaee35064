#pragma once
// The internal and development log files: rotated by size into ".1" ... ".<MaxBackupIndex>",
// the oldest deleted. Registered with log4cplus as "juvlog::SizeRotatingFileHandler".
#include <log4cplus/fileappender.h>

namespace juvlog {

// log4cplus's RollingFileAppender checks the size only after writing, so its file grows past
// the limit by one record, and it refuses limits below 200 KiB. This one rotates before a
// record would make the file longer than MaxFileSize and takes any limit. The renaming of
// the backups is log4cplus's. Properties as RollingFileAppender's: File, Append,
// MaxFileSize (bytes, or with a "KB"/"MB" suffix), MaxBackupIndex.
class SizeRotatingFileHandler : public log4cplus::RollingFileAppender {
public:
    explicit SizeRotatingFileHandler(const log4cplus::helpers::Properties& properties);
    ~SizeRotatingFileHandler() override;

    long max_bytes() const { return max_bytes_; }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    long max_bytes_;
};

}  // namespace juvlog
