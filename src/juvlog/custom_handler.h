#pragma once
// The production log file: rotated once a day, old files kept up to a limit, and renamed
// with a device's serial number when a tool learns it. Registered with log4cplus as
// "juvlog::SerialNumberFileHandler".
#include <log4cplus/fileappender.h>

#include <QDateTime>
#include <QString>
#include <functional>

namespace juvlog {

// Properties (besides those of log4cplus's file appenders: File, Append, ImmediateFlush, ...):
//   BackupCount      rotated files kept (default 300, 0 keeps all)
//   RotationInterval seconds between rotations (default 86400)
// The first rotation comes one interval after the existing file's last modification, or after
// start for a new file; later ones one interval after the previous. The rotated file is
// named file + "." + the date the period began ("%Y-%m-%d"). When a file of that name exists
// already (a second rotation on the same date), ".1", ".2", ... is added instead of
// overwriting it. When the file cannot be renamed, writing goes on appending to it (reported
// once on standard error) and the rotation is tried again one interval later.
class SerialNumberFileHandler : public log4cplus::FileAppenderBase {
public:
    using Clock = std::function<QDateTime()>;

    // `clock` gives the current time (tests inject one); empty means the system clock.
    explicit SerialNumberFileHandler(const log4cplus::helpers::Properties& properties,
                                     Clock clock = {});
    ~SerialNumberFileHandler() override;

    // Moves the current file to its name with "_" + serial before the extension and goes on
    // writing there. Throws std::runtime_error when the file cannot be moved; logging then
    // goes on under the old name.
    void add_sn_to_filename(const QString& serial);

    // "logs/JUVITEK_APP.log" -> "logs/JUVITEK_APP_<serial>.log"; a file name without "."
    // gets "_" + serial appended.
    static QString name_with_serial(const QString& path, const QString& serial);

    QString file_name() const;
    QDateTime next_rollover() const;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    void rollover();
    QString free_rotated_name(const QDateTime& period_start) const;
    void delete_oldest_rotated() const;

    Clock clock_;
    int backup_count_ = 300;
    qint64 interval_s_ = 24 * 3600;
    QDateTime next_rollover_;  // guarded by the appender's access_mutex
    bool rename_failure_reported_ = false;  // a failed rotation is reported once
};

}  // namespace juvlog
