/*
 * Builds the log4cplus configuration texts and applies one of them to the whole process. Start-up
 * first sets the names with set_log_folder() and then set_logfile(); production_config(),
 * internal_config() and dev_config() fill them into templates, and apply_config() registers the
 * custom classes, creates folders, checks that the files open and swaps the configuration. The
 * order matters: set_logfile() fixes its path from the folder known at that moment, and
 * apply_config() creates folders at its first call only.
 */
#include "juvlog/configuration.h"

#include <log4cplus/configurator.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/spi/factory.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "juvlog/custom_handler.h"
#include "juvlog/formatters.h"
#include "juvlog/log.h"
#include "juvlog/rotating_file_handler.h"

namespace juvlog {

namespace {

constexpr char DEFAULT_LOG_FOLDER[] = "logs";
constexpr char DEFAULT_INTERNAL_NAME[] = "juvitek_internal";

// Fills the @NAME@ fields of a configuration text (log4cplus itself expands ${...}).
std::string fill(std::string text, const std::string& folder = DEFAULT_LOG_FOLDER,
                 const std::string& internal_file = std::string(DEFAULT_LOG_FOLDER) + "/" +
                                                    DEFAULT_INTERNAL_NAME + ".log") {
    // The opening @ keeps @DATE_FORMAT@ from matching inside @SHORT_DATE_FORMAT@. The production
    // file is given thirty times the backup count of the size-rotated ones.
    const std::pair<std::string, std::string> fields[] = {
        {"@DATE_FORMAT@", DATE_FORMAT},
        {"@SHORT_DATE_FORMAT@", SHORT_DATE_FORMAT},
        {"@MAX_BYTES@", std::to_string(10 * ONE_MEGABYTE)},
        {"@TOTAL_FILES@", std::to_string(TOTAL_FILES)},
        {"@DAILY_FILES@", std::to_string(TOTAL_FILES * 30)},
        {"@VISA@", VISA_LOGGER},
        {"@INTERNAL_FILE@", internal_file},
        {"@LOG_FOLDER@", folder},
    };
    for (const auto& [field, value] : fields) {
        // The search goes on behind the inserted value, so a value holding its own field name
        // cannot loop for ever. With folder "logs", "@LOG_FOLDER@/juvitek_dev.log" becomes
        // "logs/juvitek_dev.log".
        for (size_t at = text.find(field); at != std::string::npos;
             at = text.find(field, at + value.size()))
            text.replace(at, field.size(), value);
    }
    return text;
}

// Production: the daily-rotated file only, WARNING and above.
constexpr char PRODUCTION_TEMPLATE[] = R"(log4cplus.quietMode=true
log4cplus.rootLogger=WARNING, file
log4cplus.appender.file=juvlog::SerialNumberFileHandler
log4cplus.appender.file.File=@LOG_FOLDER@/JUVITEK_APP.log
log4cplus.appender.file.Append=true
log4cplus.appender.file.BackupCount=@DAILY_FILES@
log4cplus.appender.file.layout=juvlog::IndentedExceptionFormatter
log4cplus.appender.file.layout.DateFormat=@DATE_FORMAT@
)";

// Internal: everything of the application; the toolkit and VISA from INFO, not passed on.
constexpr char INTERNAL_TEMPLATE[] = R"(log4cplus.quietMode=true
log4cplus.rootLogger=DEBUG, file
log4cplus.logger.juvui=INFO, file
log4cplus.additivity.juvui=false
log4cplus.logger.@VISA@=INFO, file
log4cplus.additivity.@VISA@=false
log4cplus.appender.file=juvlog::SizeRotatingFileHandler
log4cplus.appender.file.File=@INTERNAL_FILE@
log4cplus.appender.file.Append=true
log4cplus.appender.file.MaxFileSize=@MAX_BYTES@
log4cplus.appender.file.MaxBackupIndex=@TOTAL_FILES@
log4cplus.appender.file.layout=juvlog::IndentedExceptionFormatter
log4cplus.appender.file.layout.DateFormat=@DATE_FORMAT@
)";

// Development: coloured console and file; the toolkit's device traffic included.
constexpr char DEV_TEMPLATE[] = R"(log4cplus.quietMode=true
log4cplus.rootLogger=DEBUG, console, file
log4cplus.logger.juvui=DEVICE, console, file
log4cplus.additivity.juvui=false
log4cplus.logger.@VISA@=INFO, console, file
log4cplus.additivity.@VISA@=false
log4cplus.appender.console=log4cplus::ConsoleAppender
log4cplus.appender.console.ImmediateFlush=true
log4cplus.appender.console.layout=juvlog::ColouredIndentedExceptionFormatter
log4cplus.appender.console.layout.DateFormat=@SHORT_DATE_FORMAT@
log4cplus.appender.file=juvlog::SizeRotatingFileHandler
log4cplus.appender.file.File=@LOG_FOLDER@/juvitek_dev.log
log4cplus.appender.file.Append=true
log4cplus.appender.file.MaxFileSize=@MAX_BYTES@
log4cplus.appender.file.MaxBackupIndex=@TOTAL_FILES@
log4cplus.appender.file.layout=juvlog::IndentedExceptionFormatter
log4cplus.appender.file.layout.DateFormat=@DATE_FORMAT@
)";

// Guards the three names below, which the start-up sets before any configuration is applied.
std::mutex names_mutex;
QString log_folder_name = DEFAULT_LOG_FOLDER;
QString internal_file;   // empty: <log folder>/juvitek_internal.log
QString applied_folder;  // the folder of the applied configuration's first file

// The values of every appender's "File" property in a configuration text.
std::vector<std::string> files_of(const std::string& text) {
    std::istringstream in(text);
    const log4cplus::helpers::Properties properties(in);
    const log4cplus::helpers::Properties appenders =
        properties.getPropertySubset(LOG4CPLUS_TEXT("log4cplus.appender."));
    std::vector<std::string> files;
    const std::string suffix = ".File";
    // The subset has lost its prefix, leaving keys such as "file.File" and "file.MaxFileSize";
    // comparing the end of the key, dot included, picks the first and passes over the second.
    for (const auto& key : appenders.propertyNames()) {
        if (key.size() > suffix.size() &&
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(appenders.getProperty(key));
    }
    return files;
}

void create_log_folders_once() {
    static std::once_flag once;
    // Runs once per process, at the first apply_config(); a folder named later is not created by
    // this call.
    std::call_once(once, create_log_folders);
}

}  // namespace

// Filled with the default names during static initialisation; set_log_folder() and set_logfile()
// do not change these three texts. production_config(), internal_config() and dev_config() use the
// current names.
const std::string LOG_PRODUCTION_CONFIG = fill(PRODUCTION_TEMPLATE);
const std::string LOG_INTERNAL_CONFIG = fill(INTERNAL_TEMPLATE);
const std::string LOG_DEV_CONFIG = fill(DEV_TEMPLATE);

void set_log_folder(const QString& folder) {
    std::lock_guard<std::mutex> lock(names_mutex);
    log_folder_name = folder.isEmpty() ? QString(DEFAULT_LOG_FOLDER) : folder;
}

QString log_folder() {
    // The copy is made under the lock. The mutex is not recursive, so a caller must not already
    // hold it.
    std::lock_guard<std::mutex> lock(names_mutex);
    return log_folder_name;
}

void set_logfile(const QString& entry_file) {
    // For "kpx.main.exe" on host "LAB1" this gives "kpx.main_lab1.log": just the last suffix is
    // cut.
    const QString file_name = QFileInfo(entry_file).completeBaseName() + "_" +
                              QSysInfo::machineHostName().toLower() + ".log";
    const QString network = QSettings("Juvitek", "KPXApp").value(NETWORK_LOG_FOLDER_KEY).toString();
    const QString file = network.isEmpty()
                             ? QDir(log_folder()).filePath(file_name)
                             : QDir(network).filePath(QStringLiteral("logs/") + file_name);
    // Locked only now, because log_folder() above takes the same mutex. The stored path includes
    // its folder, so a later set_log_folder() does not move the file.
    std::lock_guard<std::mutex> lock(names_mutex);
    internal_file = file;
}

QString internal_logfile() {
    const QString folder = log_folder();
    std::lock_guard<std::mutex> lock(names_mutex);
    return internal_file.isEmpty() ? QDir(folder).filePath(QString(DEFAULT_INTERNAL_NAME) + ".log")
                                   : internal_file;
}

std::string production_config() {
    // The template has no @INTERNAL_FILE@ field, so the default third argument has no effect here.
    return fill(PRODUCTION_TEMPLATE, log_folder().toStdString());
}

std::string internal_config() {
    return fill(INTERNAL_TEMPLATE, log_folder().toStdString(), internal_logfile().toStdString());
}

std::string dev_config() {
    return fill(DEV_TEMPLATE, log_folder().toStdString());
}

QString applied_log_folder() {
    std::lock_guard<std::mutex> lock(names_mutex);
    return applied_folder;
}

void create_log_folders() {
    // Covers all three configurations, whichever is applied later, with the names current at this
    // call.
    for (const std::string& text : {production_config(), internal_config(), dev_config()}) {
        for (const std::string& file : files_of(text)) {
            const QString path = QString::fromStdString(file);
            // Both separators count, as a path may mix them: in "D:\data/app.log" the last ones
            // stand at 2 and 7, so the folder is "D:\data".
            const int slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
            const QString folder = slash > 0 ? path.left(slash) : QString("logs");
            if (QDir(folder).exists()) continue;
            if (!QDir().mkpath(folder)) {
                // The failure is reported without an exception and the remaining folders are not
                // tried; apply_config() throws later if its own file cannot be opened.
                std::cout << "Failed to create log folder \"" << folder.toStdString() << "\""
                          << std::endl;
                return;
            }
        }
    }
}

void register_components() {
    static std::once_flag once;
    std::call_once(once, [] {
        log4cplus::initialize();
        log4cplus::helpers::getLogLog().setQuietMode(true);
        // Needed before a text is parsed, as DEV_TEMPLATE uses the level DEVICE, which log4cplus
        // does not define itself.
        register_levels();
        using namespace log4cplus::spi;
        // The configurator finds classes by these registered names, which must match the templates
        // letter for letter.
        getLayoutFactoryRegistry().put(
            std::make_unique<FactoryTempl<IndentedExceptionFormatter, LayoutFactory>>(
                LOG4CPLUS_TEXT("juvlog::IndentedExceptionFormatter")));
        getLayoutFactoryRegistry().put(
            std::make_unique<FactoryTempl<ColouredIndentedExceptionFormatter, LayoutFactory>>(
                LOG4CPLUS_TEXT("juvlog::ColouredIndentedExceptionFormatter")));
        getAppenderFactoryRegistry().put(
            std::make_unique<FactoryTempl<SerialNumberFileHandler, AppenderFactory>>(
                LOG4CPLUS_TEXT("juvlog::SerialNumberFileHandler")));
        getAppenderFactoryRegistry().put(
            std::make_unique<FactoryTempl<SizeRotatingFileHandler, AppenderFactory>>(
                LOG4CPLUS_TEXT("juvlog::SizeRotatingFileHandler")));
    });
}

void apply_config(const std::string& text) {
    register_components();
    create_log_folders_once();
    for (const std::string& file : files_of(text)) {
        // Opening for append creates a missing file and keeps the content of an existing one. It
        // happens before the reset below, so a file that cannot be opened leaves the previous
        // configuration in force.
        QFile probe(QString::fromStdString(file));
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Append))
            throw std::runtime_error("Cannot open log file \"" + file +
                                     "\": " + probe.errorString().toStdString());
    }
    log4cplus::Hierarchy& hierarchy = log4cplus::Logger::getDefaultHierarchy();
    // Drops the previous appenders and levels; the logger objects themselves stay valid.
    hierarchy.resetConfiguration();
    std::istringstream in(text);
    log4cplus::PropertyConfigurator configurator(in, hierarchy);
    configurator.configure();
    // Set again because the text just applied may hold its own quietMode entry.
    log4cplus::helpers::getLogLog().setQuietMode(true);
    const std::vector<std::string> files = files_of(text);
    // Taken this late because create_log_folders_once() above can reach log_folder(), which locks
    // the same mutex.
    std::lock_guard<std::mutex> lock(names_mutex);
    // Made absolute against the current working directory: "logs/juvitek_dev.log" applied in
    // "/work" gives "/work/logs". A text without a file leaves the name empty.
    applied_folder =
        files.empty()
            ? QString()
            : QFileInfo(QString::fromStdString(files.front())).absoluteDir().absolutePath();
}

void apply_production() {
    // The text is built at the call, so names set up to now take effect, and the configuration
    // active before is replaced.
    apply_config(production_config());
}
void apply_internal() {
    apply_config(internal_config());
}
void apply_dev() {
    apply_config(dev_config());
}

}  // namespace juvlog
