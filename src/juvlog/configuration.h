#pragma once
// The three ready-made logging configurations (log4cplus property texts), the log folder,
// and the internal log file named after the program and the computer.
#include <QString>
#include <string>

namespace juvlog {

constexpr long ONE_MEGABYTE = 1048576;
constexpr int TOTAL_FILES = 10;

// Time of the "standard" formatter, e.g. 15-12-2021 14:30:05.
inline constexpr char DATE_FORMAT[] = "%d-%m-%Y %H:%M:%S";
// Time of the "short" console formatter, e.g. 2021-12-15 14:30:05,123 (%q: milliseconds).
inline constexpr char SHORT_DATE_FORMAT[] = "%Y-%m-%d %H:%M:%S,%q";
// A line: the time, a blank, the logger's name, ":", the level's name, ":", the message.
inline constexpr char LOG_FORMAT[] = "{asctime} {name}:{levelname}:{message}";

// The logger of our VISA layer (juvui/visa) and whatever logs beneath it.
inline constexpr char VISA_LOGGER[] = "visa";

// QSettings (organisation "Juvitek", application "KPXApp") key of the network log folder
// that holds the internal log files in its "logs" subfolder. When unset, the internal log
// goes to "logs" below the working directory like the other configurations' files.
inline constexpr char NETWORK_LOG_FOLDER_KEY[] = "network_log_folder";

// The configurations as constants name their files in the folder "logs" below the working
// directory; the functions production_config(), internal_config() and dev_config() name them
// in the folder set by set_log_folder (an installed program's state folder).

// Production: the daily-rotated "logs/JUVITEK_APP.log", WARNING and above from every logger.
extern const std::string LOG_PRODUCTION_CONFIG;
// Internal (factory) mode: the size-rotated "logs/juvitek_internal.log" (renamed by
// set_logfile), the application's DEBUG, the toolkit's ("juvui") and VISA's INFO.
extern const std::string LOG_INTERNAL_CONFIG;
// Development: coloured console plus the size-rotated "logs/juvitek_dev.log", the toolkit's
// device traffic included.
extern const std::string LOG_DEV_CONFIG;

// The folder of the log files ("logs" until set; empty sets "logs" again). Call it before
// set_logfile and before a configuration is applied.
void set_log_folder(const QString& folder);
QString log_folder();

// Names the internal log file after the entry module (`entry_file`'s base name without
// extension) and the computer: <network log folder>/logs/<base>_<host in lower case>.log, or
// <log folder>/<base>_<host>.log when no network log folder is set.
void set_logfile(const QString& entry_file);
// The internal configuration's file and text as set_logfile left them.
QString internal_logfile();
std::string internal_config();
// The production and development configurations in the current log folder.
std::string production_config();
std::string dev_config();

// The absolute folder of the applied configuration's (first) log file; empty before any.
QString applied_log_folder();

// Creates the folder of each configuration's file (an empty folder part means "logs"). A
// failure is printed to standard output and stops the creation; nothing is thrown. Runs by
// itself once, when a configuration is first applied.
void create_log_folders();

// Replaces the whole logging configuration by `text` (log4cplus properties). Loggers that
// exist already keep working under the new configuration. Throws std::runtime_error, leaving
// the previous configuration in place, when a file of the configuration cannot be opened.
void apply_config(const std::string& text);
void apply_production();
void apply_internal();
void apply_dev();

// Registers the level names and our layouts and appenders with log4cplus and keeps its own
// diagnostics quiet (idempotent); the apply functions call it.
void register_components();

}  // namespace juvlog
