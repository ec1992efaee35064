/*
 * Writes log records to a file that is renamed with a date when its period ends, and can move the
 * live file to a name carrying a serial number. append() compares the clock with next_rollover_
 * before writing, so the record that finds the period over normally opens the new file. Rotation
 * and serial renaming both close the stream, rename and reopen, under access_mutex, which
 * log4cplus already holds when it calls append().
 */
#include "juvlog/custom_handler.h"

#include <log4cplus/helpers/property.h>
#include <log4cplus/thread/syncprims.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <tuple>

namespace juvlog {

namespace {
constexpr char ROTATED_DATE_FORMAT[] = "yyyy-MM-dd";  // strftime's "%Y-%m-%d"
}

SerialNumberFileHandler::SerialNumberFileHandler(const log4cplus::helpers::Properties& properties,
                                                 Clock clock)
    : log4cplus::FileAppenderBase(properties, std::ios_base::app), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return QDateTime::currentDateTime(); };
    properties.getInt(backup_count_, LOG4CPLUS_TEXT("BackupCount"));
    long interval = 0;
    if (properties.getLong(interval, LOG4CPLUS_TEXT("RotationInterval")) && interval > 0)
        interval_s_ = interval;

    const QFileInfo existing(file_name());
    // Read before init(), which can create the file. A file last written on 14 December at 18:00
    // is due on 15 December at 18:00, even if the program was restarted in between.
    const QDateTime start = existing.exists() ? existing.lastModified() : clock_();
    next_rollover_ = start.addSecs(interval_s_);
    init();
}

SerialNumberFileHandler::~SerialNumberFileHandler() {
    destructorImpl();
}

QString SerialNumberFileHandler::file_name() const {
    return QString::fromStdString(filename);
}

QDateTime SerialNumberFileHandler::next_rollover() const {
    log4cplus::thread::MutexGuard guard(access_mutex);
    return next_rollover_;
}

void SerialNumberFileHandler::append(const log4cplus::spi::InternalLoggingEvent& event) {
    try {
        if (clock_() >= next_rollover_) rollover();
        FileAppenderBase::append(event);
    } catch (...) {
        // Logging must never break the program; the record is lost.
    }
}

void SerialNumberFileHandler::rollover() {
    // Windows does not rename a file that is open here; clear() drops error flags that would make
    // later writes fail.
    out.close();
    out.clear();
    const QString current = file_name();
    // Needs the old next_rollover_, so it precedes the assignment below: due on 2021-12-16 at
    // 08:00, less 86400 s, gives the suffix ".2021-12-15".
    const QString target = free_rotated_name(next_rollover_.addSecs(-interval_s_));
    // Counted from now, so a week without records causes one rotation, not seven. Set before the
    // rename, so that a failure is not retried at the next record.
    next_rollover_ = clock_().addSecs(interval_s_);
    if (QFile::exists(current) && !QFile::rename(current, target)) {
        // The day's records are still in the live file (locked, or its folder not writable):
        // keep appending to it rather than lose them, and try again at the next rotation.
        open(std::ios_base::out | std::ios_base::app);
        if (!rename_failure_reported_) {
            rename_failure_reported_ = true;
            std::cerr << "Cannot rotate log file \"" << current.toStdString() << "\" to \""
                      << target.toStdString() << "\"; logging goes on in the same file" << std::endl;
        }
        return;
    }
    // Runs after the rename so that the file just rotated counts towards the limit.
    delete_oldest_rotated();
    open(std::ios_base::out | std::ios_base::trunc);
}

QString SerialNumberFileHandler::free_rotated_name(const QDateTime& period_start) const {
    const QString dated = file_name() + "." + period_start.toString(ROTATED_DATE_FORMAT);
    QString name = dated;
    for (int n = 1; QFile::exists(name); ++n) name = dated + "." + QString::number(n);
    return name;
}

void SerialNumberFileHandler::delete_oldest_rotated() const {
    if (backup_count_ <= 0) return;
    const QFileInfo info(file_name());
    const QDir dir = info.absoluteDir();
    const QString prefix = info.fileName() + ".";
    static const QRegularExpression suffix(R"(^(\d{4}-\d{2}-\d{2})(?:\.(\d+))?$)");

    // (date, same-date counter, name): sorts from the oldest to the newest.
    std::vector<std::tuple<QString, int, QString>> rotated;
    // A missing counter converts to 0 and counters compare as numbers, so "2021-12-15" sorts
    // before "2021-12-15.2", and that before "2021-12-15.10". Names with another suffix, such as
    // ".bak", are left alone.
    for (const QString& name : dir.entryList({prefix + "*"}, QDir::Files)) {
        const auto match = suffix.match(name.mid(prefix.size()));
        if (match.hasMatch())
            rotated.emplace_back(match.captured(1), match.captured(2).toInt(), name);
    }
    if (static_cast<int>(rotated.size()) <= backup_count_) return;
    std::sort(rotated.begin(), rotated.end());
    const size_t excess = rotated.size() - static_cast<size_t>(backup_count_);
    for (size_t i = 0; i < excess; ++i) QFile::remove(dir.filePath(std::get<2>(rotated[i])));
}

QString SerialNumberFileHandler::name_with_serial(const QString& path, const QString& serial) {
    // Only a "." in the file's own name marks an extension, not one in a folder name.
    const int name_start = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1;
    // In "logs.d/app" the name starts at 7 and the last dot is at 4, so the serial goes at the
    // end.
    const int dot = path.lastIndexOf('.');
    if (dot < name_start) return path + "_" + serial;
    return path.left(dot) + "_" + serial + path.mid(dot);
}

void SerialNumberFileHandler::add_sn_to_filename(const QString& serial) {
    log4cplus::thread::MutexGuard guard(access_mutex);
    out.close();
    out.clear();
    const QString current = file_name();
    const QString target = name_with_serial(current, serial);
    bool moved = true;
    // QFile::rename() does not overwrite, so a file already under the target name has to go first.
    if (QFile::exists(target)) moved = QFile::remove(target);
    if (moved && QFile::exists(current)) moved = QFile::rename(current, target);
    if (moved) filename = target.toStdString();
    // Reopened before the throw, under whichever name filename now holds, so that logging
    // continues after a failed move.
    open(fileOpenMode);
    if (!moved)
        throw std::runtime_error("Cannot rename log file \"" + current.toStdString() + "\" to \"" +
                                 target.toStdString() + "\"");
}

}  // namespace juvlog
