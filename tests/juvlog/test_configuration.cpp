// The production, internal and development configurations applied for real, the internal log
// file's name, and the log folder.
#include <gtest/gtest.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/spi/factory.h>

#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <regex>
#include <stdexcept>

#include "juvlog/configuration.h"
#include "juvlog/custom_handler.h"
#include "juvlog/log.h"
#include "juvlog/rotating_file_handler.h"
#include "log_fixture.h"

namespace {

// Keeps QSettings away from the user's real configuration.
class SettingsSandbox : public ::testing::Environment {
public:
    // Test mode moves the standard paths, and setPath moves native user-scope settings into the
    // temporary directory. Both must happen before a test creates a QSettings object.
    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        ASSERT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    }

private:
    QTemporaryDir dir_;
};
// Runs during static initialisation, so the environment is registered before the tests start.
// gtest takes ownership and deletes it, which is why nothing here does.
[[maybe_unused]] auto* const settings_sandbox =
    ::testing::AddGlobalTestEnvironment(new SettingsSandbox);

// Logs one record per level with the level's own name as its message, so a line such as
// "visa:ERROR:error" shows both which call made it and which level it was given.
void log_every_level(const char* name) {
    const auto logger = juvlog::get(name);
    juvlog::binary(logger, "binary");
    juvlog::device(logger, "device");
    juvlog::debug(logger, "debug");
    juvlog::info(logger, "info");
    juvlog::warning(logger, "warning");
    juvlog::error(logger, "error");
    juvlog::critical(logger, "critical");
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

using Configuration = LogDirTest;

TEST_F(Configuration, ProductionWritesWarningAndAboveFromEveryLogger) {
    // Fetched before the configuration is applied, so that the test also covers a logger that
    // already exists at that moment.
    const auto before = juvlog::get("app.created_before");
    juvlog::apply_production();
    auto root = log4cplus::Logger::getRoot();
    EXPECT_NE(dynamic_cast<juvlog::SerialNumberFileHandler*>(root.getAppender("file").get()),
              nullptr);

    const char* names[] = {"app.created_before", "app.kpx_worker", "juvui.juvdevice", "visa"};
    for (const char* name : names) log_every_level(name);

    std::string expected_tail;
    // The order matters: records are expected in the order they were logged, all levels of one
    // logger before the next logger.
    for (const char* name : names)
        for (const char* level : {"WARNING:warning", "ERROR:error", "CRITICAL:critical"})
            expected_tail += std::string(name) + ":" + level + "\n";

    const std::string text = read("logs/JUVITEK_APP.log");
    std::string tails;
    // Group 2 holds the line without its time, which differs from run to run; joining these groups
    // gives text that can be compared exactly.
    const std::regex line(R"((\d\d-\d\d-\d{4} \d\d:\d\d:\d\d) ([^\n]*\n))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it)
        tails += (*it)[2].str();
    EXPECT_EQ(tails, expected_tail);
    // Four loggers with three levels each make 12 lines, each with a 20-character prefix. The size
    // check catches stray text that the regex search would skip over.
    EXPECT_EQ(text.size(), expected_tail.size() + 20 * 12) << text;  // 19-character time + blank
}

TEST_F(Configuration, InternalKeepsApplicationDebugAndDropsToolkitTraffic) {
    juvlog::apply_config(juvlog::LOG_INTERNAL_CONFIG);
    // The raw pointer stays valid because the root logger keeps the appender until TearDown resets
    // the hierarchy.
    auto* handler = dynamic_cast<juvlog::SizeRotatingFileHandler*>(
        log4cplus::Logger::getRoot().getAppender("file").get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->max_bytes(), 10 * juvlog::ONE_MEGABYTE);

    for (const char* name : {"app.kpx_worker", "juvui.juvdevice", "visa.usbtmc"})
        log_every_level(name);
    try {
        // The two-line text checks that each line of the exception gets its own tab, and that the
        // type name stands before the first one only.
        throw std::runtime_error("Device did not respond\nsecond line");
    } catch (const std::exception& e) {
        juvlog::exception(juvlog::get("app.kpx_worker"), "Poll failed", e);
    }

    const std::string text = read("logs/juvitek_internal.log");
    for (const char* present :
         {"app.kpx_worker:DEBUG:debug\n", "app.kpx_worker:INFO:info\n",
          "juvui.juvdevice:INFO:info\n", "juvui.juvdevice:CRITICAL:critical\n",
          "visa.usbtmc:INFO:info\n",
          "app.kpx_worker:ERROR:Poll failed\n\tstd::runtime_error: Device did not respond\n"
          "\tsecond line\n"})
        EXPECT_TRUE(contains(text, present)) << present << " missing in\n" << text;
    // The limits differ by logger: "app" loses only DEVICE and BINARY, while the toolkit loggers
    // lose DEBUG as well.
    for (const char* absent :
         {"app.kpx_worker:DEVICE", "app.kpx_worker:BINARY", "juvui.juvdevice:DEBUG",
          "juvui.juvdevice:DEVICE", "juvui.juvdevice:BINARY", "visa.usbtmc:DEBUG"})
        EXPECT_FALSE(contains(text, absent)) << absent;
    // Not passed on to the root as well: each toolkit record once.
    EXPECT_EQ(text.find("juvui.juvdevice:INFO"), text.rfind("juvui.juvdevice:INFO"));
}

TEST_F(Configuration, DevShowsDeviceTrafficInCyanAndFilesItPlain) {
    // Declared outside the block so that the text outlives the capture, and a failing check can
    // print to the real std::cout.
    std::string console;
    {
        StreamCapture capture(std::cout);
        juvlog::apply_dev();
        const auto device = juvlog::get("juvui.juvdevice");
        juvlog::device(device, "TX: VER");
        juvlog::binary(device, "RX: 4 bytes");
        // Drops the appenders while std::cout is still redirected, and closes the dev log before
        // it is read below.
        log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
        console = capture.text();
    }
    // The colour reset comes before the newline. regex_match must cover the whole output, so the
    // BINARY record logged above would fail the test if it reached the console.
    const std::regex cyan_line(
        "\x1b\\[36m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} "
        "juvui\\.juvdevice:DEVICE:TX: VER\x1b\\[39m\n");
    EXPECT_TRUE(std::regex_match(console, cyan_line)) << console;

    // The file gets the same single record with the day first, without milliseconds and without
    // escape codes.
    const std::string file = read("logs/juvitek_dev.log");
    EXPECT_TRUE(std::regex_match(
        file, std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d juvui\.juvdevice:DEVICE:TX: VER\n)")))
        << file;
}

TEST_F(Configuration, SetLogfileNamesTheInternalFileAfterProgramAndHost) {
    // The blank in the folder name checks that such a path survives the trip through the
    // configuration text.
    const QString network = dir_.filePath("server share");
    const QString host = QSysInfo::machineHostName().toLower();
    {
        // The inner scope matters: destroying the QSettings object writes out pending changes
        // before set_logfile needs the value.
        QSettings settings("Juvitek", "KPXApp");
        settings.setValue(juvlog::NETWORK_LOG_FOLDER_KEY, network);
    }
    // Only the base name counts: "/opt/kpx/kpx_app.cpp" gives "kpx_app", followed by the host name
    // in lower case.
    juvlog::set_logfile("/opt/kpx/kpx_app.cpp");
    const QString expected = network + "/logs/kpx_app_" + host + ".log";
    EXPECT_EQ(juvlog::internal_logfile(), expected);
    EXPECT_TRUE(contains(juvlog::internal_config(), "File=" + expected.toStdString() + "\n"));

    // The network folder does not exist yet, so the folders must be created before the
    // configuration opens its file there.
    juvlog::create_log_folders();
    juvlog::apply_internal();
    juvlog::debug(juvlog::get("kpx_app"), "started");
    EXPECT_TRUE(contains(read(expected), "kpx_app:DEBUG:started\n"));

    // Without the setting the file lies in "logs" below the working directory.
    QSettings("Juvitek", "KPXApp").remove(juvlog::NETWORK_LOG_FOLDER_KEY);
    // The name is worked out by this call, so it is repeated after the setting has gone. A bare
    // program name gives the same "kpx_app" as the full path did.
    juvlog::set_logfile("kpx_app");
    EXPECT_EQ(juvlog::internal_logfile(), "logs/kpx_app_" + host + ".log");
}

TEST_F(Configuration, LogFolderMovesEveryFileAndKeepsNamesAndRotation) {
    // An installed program's state folder, which does not exist yet.
    const QString folder = dir_.filePath("state/kpx-suite/logs");
    juvlog::set_log_folder(folder);
    const std::string f = folder.toStdString();
    EXPECT_TRUE(contains(juvlog::production_config(), "File=" + f + "/JUVITEK_APP.log\n"));
    EXPECT_TRUE(contains(juvlog::production_config(), "BackupCount=300\n"));
    EXPECT_TRUE(contains(juvlog::dev_config(), "File=" + f + "/juvitek_dev.log\n"));
    const QString host = QSysInfo::machineHostName().toLower();
    // Called after set_log_folder so that the expected name combines the new folder with program
    // and host.
    juvlog::set_logfile("kpx_app");
    EXPECT_EQ(juvlog::internal_logfile(), folder + "/kpx_app_" + host + ".log");
    EXPECT_TRUE(contains(juvlog::internal_config(), "File=" + f + "/kpx_app_" +
                                                        host.toStdString() + ".log\n"));
    // 10485760 is 10 * 1024 * 1024 bytes; moving the folder must leave this limit alone.
    EXPECT_TRUE(contains(juvlog::internal_config(), "MaxFileSize=10485760\n"));

    juvlog::create_log_folders();
    juvlog::apply_production();
    EXPECT_EQ(juvlog::applied_log_folder(), folder);
    juvlog::warning(juvlog::get("kpx_app"), "in the state folder");
    EXPECT_TRUE(
        contains(read(folder + "/JUVITEK_APP.log"), "kpx_app:WARNING:in the state folder\n"));
    // This relative path is the default place below the working directory; a file here would mean
    // the moved folder was ignored.
    EXPECT_FALSE(QFileInfo::exists("logs/JUVITEK_APP.log"));

    // Back to the development run's folder below the working directory.
    juvlog::set_log_folder(QString());
    juvlog::set_logfile("kpx_app");
    EXPECT_EQ(juvlog::internal_logfile(), "logs/kpx_app_" + host + ".log");
    // With the default folder restored, the generated text must equal the constant exactly, not
    // just contain the same file name.
    EXPECT_EQ(juvlog::production_config(), juvlog::LOG_PRODUCTION_CONFIG);
}

TEST_F(Configuration, FolderAndFileFailuresStayInsideLogging) {
    // rmdir removes only an empty folder, which "logs" still is, as nothing has been logged yet.
    ASSERT_TRUE(QDir().rmdir("logs"));
    juvlog::create_log_folders();
    EXPECT_TRUE(QFileInfo("logs").isDir());

    // A configuration that works, then one whose file cannot be opened: the first stays.
    juvlog::apply_config(
        "log4cplus.rootLogger=DEBUG, file\n"
        "log4cplus.appender.file=log4cplus::FileAppender\n"
        "log4cplus.appender.file.File=logs/first.log\n"
        "log4cplus.appender.file.layout=juvlog::IndentedExceptionFormatter\n");
    // In this new working directory a plain file takes the name "logs", so neither the folder nor
    // a log file inside it can be created. The first log is already open and is not affected by
    // the change of directory.
    ASSERT_TRUE(QDir().mkdir("blocked"));
    ASSERT_TRUE(QDir::setCurrent("blocked"));
    write("logs", "a file where the folder should be");
    {
        StreamCapture out(std::cout);
        juvlog::create_log_folders();
        EXPECT_TRUE(contains(out.text(), "Failed to create log folder \"logs\"")) << out.text();
    }
    // The failure is reported by exception, and the next record must still reach the appender
    // configured before it.
    EXPECT_THROW(juvlog::apply_production(), std::runtime_error);
    juvlog::info(juvlog::get("app"), "still logging");
    EXPECT_TRUE(contains(read("../logs/first.log"), "app:INFO:still logging\n"));

    // An appender whose file cannot be written swallows the record without a word.
    StreamCapture err(std::cerr);
    for (const char* type :
         {"juvlog::SerialNumberFileHandler", "juvlog::SizeRotatingFileHandler"}) {
        // SetUp has already registered the components, so these calls also check that registering
        // again does no harm.
        juvlog::register_components();
        log4cplus::helpers::Properties properties;
        properties.setProperty("File", "missing/folder/x.log");
        auto* factory = log4cplus::spi::getAppenderFactoryRegistry().get(type);
        ASSERT_NE(factory, nullptr) << type;
        log4cplus::SharedAppenderPtr appender;
        // Creating the appender succeeds although "missing/folder" does not exist; the record is
        // then dropped without an exception, and std::cerr must stay empty to the end.
        ASSERT_NO_THROW(appender = factory->createObject(properties));
        EXPECT_NO_THROW(appender->doAppend(
            make_event("app", log4cplus::ERROR_LOG_LEVEL, "lost", QDateTime::currentDateTime())));
        appender->close();
    }
    EXPECT_EQ(err.text(), "");
}

}  // namespace
