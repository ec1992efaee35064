// Size rotation of the internal/dev file, daily rotation of the production file with an
// injected clock, and renaming the production file with a serial number.
#include <gtest/gtest.h>
#include <log4cplus/helpers/property.h>

#include <QFileInfo>
#include <cstdlib>
#include <memory>

#include "juvlog/custom_handler.h"
#include "juvlog/formatters.h"
#include "juvlog/log.h"
#include "log_fixture.h"

namespace {

using Handlers = LogDirTest;

TEST_F(Handlers, SizeRotationShiftsBackupsBeforeTheLimitIsPassed) {
    // Uses the real internal configuration with only the size limit lowered to 1000 bytes, so the
    // layout and the number of backups under test are the real ones. The assertion guards the
    // replace, which needs a valid position.
    std::string config = juvlog::LOG_INTERNAL_CONFIG;
    const std::string size = "MaxFileSize=" + std::to_string(10 * juvlog::ONE_MEGABYTE);
    ASSERT_NE(config.find(size), std::string::npos);
    config.replace(config.find(size), size.size(), "MaxFileSize=1000");
    juvlog::apply_config(config);

    const auto logger = juvlog::get("app.size");
    // The zero-padded number, as in "record 007 ", gives every line the same length, and the
    // arithmetic below depends on that.
    for (int i = 0; i < 300; ++i)
        juvlog::info(logger, QString("record %1 ").arg(i, 3, 10, QChar('0')) + QString(20, 'x'));
    const size_t line_length = read("logs/juvitek_internal.log").find('\n') + 1;

    EXPECT_FALSE(QFile::exists("logs/juvitek_internal.log.11"));
    std::string all;  // oldest first
    // Backup 10 is the oldest and 0 stands for the live file, so the joined text runs in the order
    // of logging.
    for (int n = 10; n >= 0; --n) {
        const QString name = "logs/juvitek_internal.log" + (n ? "." + QString::number(n) : "");
        const qint64 bytes = QFileInfo(name).size();
        EXPECT_LE(bytes, 1000) << name.toStdString();
        if (n > 0) {  // rotated only when the next record would not have fitted
            // A missing backup has size 0 and fails here too, so all ten backups must exist.
            EXPECT_GT(bytes + static_cast<qint64>(line_length), 1000) << name.toStdString();
        }
        all += read(name);
    }
    // The records that remain are the newest, in order, with none lost between the files.
    const size_t kept = all.size() / line_length;
    ASSERT_EQ(all.size() % line_length, 0u);
    // Fewer than 300 lines means that old records really were dropped with the last backup.
    ASSERT_LT(kept, 300u);
    for (size_t k = 0; k < kept; ++k) {
        // The first remaining record is number 300 - kept; with 100 kept, the files would start at
        // record 200.
        const std::string number =
            QString("record %1 ").arg(300 - kept + k, 3, 10, QChar('0')).toStdString();
        // Counts back from the end of line k: one for the newline, 20 for the x characters, then
        // the length of the number text. The prefix with time and logger name therefore does not
        // matter.
        EXPECT_EQ(all.compare(k * line_length + line_length - 1 - 20 - number.size(), number.size(),
                              number),
                  0)
            << "line " << k;
    }
}

// A production file handler on "logs/x.log" whose clock the test sets.
class DailyRotation : public LogDirTest {
protected:
    // The clock reads now_ through the fixture at each call, so a test moves time by assigning
    // now_. The handler must therefore not outlive the fixture.
    std::unique_ptr<juvlog::SerialNumberFileHandler> make(int backup_count = 300) {
        log4cplus::helpers::Properties properties;
        properties.setProperty("File", "logs/x.log");
        properties.setProperty("BackupCount", std::to_string(backup_count));
        auto handler =
            std::make_unique<juvlog::SerialNumberFileHandler>(properties, [this] { return now_; });
        handler->setLayout(std::make_unique<juvlog::IndentedExceptionFormatter>());
        return handler;
    }
    // The record carries the same time as the handler's clock.
    void log(juvlog::SerialNumberFileHandler& handler, const std::string& message) {
        handler.doAppend(make_event("app", log4cplus::WARN_LOG_LEVEL, message, now_));
    }
    // Returns just the message texts, each with its newline, and skips lines without ":WARNING:".
    // The marker has 9 characters: with it at position 0, "a" is at 9 and the newline at 10, so
    // the length 10 - 0 - 8 = 2 gives "a\n".
    static std::string messages(const QString& path) {
        std::string text = read(path), result;
        for (size_t at = text.find(":WARNING:"); at != std::string::npos;
             at = text.find(":WARNING:", at + 1))
            result += text.substr(at + 9, text.find('\n', at) - at - 8);
        return result;
    }

    // Must stay declared before now_, which is initialised from it.
    const QDateTime start_{QDate(2021, 12, 15), QTime(10, 0)};
    QDateTime now_ = start_;
};

TEST_F(DailyRotation, NewFileRotatesEvery24HoursUnderThePeriodsDate) {
    auto handler = make();
    log(*handler, "a");
    // One second short of 24 hours leaves the file alone; the record at exactly 24 hours rotates
    // first and then goes into the new file.
    now_ = start_.addSecs(24 * 3600 - 1);
    log(*handler, "b");
    EXPECT_EQ(QDir("logs").entryList(QDir::Files), QStringList{"x.log"});
    now_ = start_.addSecs(24 * 3600);
    log(*handler, "c");
    now_ = start_.addSecs(48 * 3600 + 60);
    log(*handler, "d");
    handler->close();
    EXPECT_EQ(messages("logs/x.log.2021-12-15"), "a\nb\n");
    EXPECT_EQ(messages("logs/x.log.2021-12-16"), "c\n");
    EXPECT_EQ(messages("logs/x.log"), "d\n");
    // The next period counts from the rotation that really took place, 60 seconds late at 48 h +
    // 60 s, and not from the planned time.
    EXPECT_EQ(handler->next_rollover(), start_.addSecs(72 * 3600 + 60));
}

TEST_F(DailyRotation, ExistingFileRotates24HoursAfterItsLastChangeWithoutOverwriting) {
    write("logs/x.log", "old\n");
    write("logs/x.log.2021-12-14", "earlier rotation\n");
    {
        QFile file("logs/x.log");
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Set after the file is written, since writing would change the time again. The last
        // change is now 2021-12-14 11:00, so rotation is due on 2021-12-15 at 11:00, when "b" is
        // logged.
        ASSERT_TRUE(
            file.setFileTime(start_.addSecs(-23 * 3600), QFileDevice::FileModificationTime));
    }
    auto handler = make();
    log(*handler, "a");  // 23 h after the change: not yet
    now_ = start_.addSecs(3600);
    log(*handler, "b");
    handler->close();
    EXPECT_EQ(read("logs/x.log.2021-12-14"), "earlier rotation\n");
    // The date of the last change is already taken by an earlier rotation, so the file gets ".1"
    // appended.
    const std::string rotated = read("logs/x.log.2021-12-14.1");
    // The old text still comes first, which shows that the handler appended to the existing file
    // instead of emptying it.
    EXPECT_EQ(rotated.substr(0, 4), "old\n");
    EXPECT_EQ(messages("logs/x.log.2021-12-14.1"), "a\n");
    EXPECT_EQ(messages("logs/x.log"), "b\n");
}

TEST_F(DailyRotation, OldestRotatedFilesBeyondTheCapAreDeleted) {
    for (const char* name : {"x.log.2021-12-01", "x.log.2021-12-02", "x.log.2021-12-02.1",
                             "x.log.notes", "y.log.2021-11-01"})
        write(QString("logs/") + name, "kept?\n");
    // With a cap of 3, the first rotation makes four dated files and 2021-12-01 goes; the second
    // removes 2021-12-02, which counts as older than 2021-12-02.1. "x.log.notes" and the y.log
    // file match no rotated name and are neither counted nor deleted.
    auto handler = make(3);
    log(*handler, "a");
    now_ = start_.addSecs(24 * 3600);
    log(*handler, "b");
    EXPECT_EQ(QDir("logs").entryList(QDir::Files),
              (QStringList{"x.log", "x.log.2021-12-02", "x.log.2021-12-02.1", "x.log.2021-12-15",
                           "x.log.notes", "y.log.2021-11-01"}));
    now_ = start_.addSecs(48 * 3600);
    log(*handler, "c");
    handler->close();
    EXPECT_EQ(QDir("logs").entryList(QDir::Files),
              (QStringList{"x.log", "x.log.2021-12-02.1", "x.log.2021-12-15", "x.log.2021-12-16",
                           "x.log.notes", "y.log.2021-11-01"}));
}

TEST_F(DailyRotation, FailedRenameKeepsAppendingToTheLiveFileAndReportsOnce) {
    // Renaming this file later shows whether locking the folder has worked.
    write("logs/probe", "");
    auto handler = make();
    log(*handler, "a");
    // Lock the folder: even root cannot rename inside an immutable one.
    const bool immutable = std::system("chattr +i logs 2>/dev/null") == 0;
    // Without the immutable flag, taking away write permission blocks renames for ordinary users.
    // Either way the open log file can still be written.
    if (!immutable) QFile::setPermissions("logs", QFile::ReadOwner | QFile::ExeOwner);
    // Unlocks on every way out, including the skip below, because the temporary directory could
    // not be removed otherwise.
    struct Unlock {
        ~Unlock() {
            [[maybe_unused]] int rc = std::system("chattr -i logs 2>/dev/null");
            QFile::setPermissions("logs", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    } unlock;
    if (QFile::rename("logs/probe", "logs/probe2")) GTEST_SKIP() << "cannot make a rename fail here";
    testing::internal::CaptureStderr();
    // Two rotations fall due and both fail, but only one message may appear, and all three records
    // must end up in the live file.
    now_ = start_.addSecs(24 * 3600);
    log(*handler, "b");
    now_ = start_.addSecs(48 * 3600);
    log(*handler, "c");
    const std::string reported = testing::internal::GetCapturedStderr();
    handler->close();
    EXPECT_EQ(messages("logs/x.log"), "a\nb\nc\n");
    EXPECT_NE(reported.find("Cannot rotate log file"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("Cannot rotate", reported.find("Cannot rotate") + 1), std::string::npos)
        << "reported more than once: " << reported;
}

TEST(SerialNumberName, InsertsBeforeTheFileNamesLastDot) {
    using H = juvlog::SerialNumberFileHandler;
    EXPECT_EQ(H::name_with_serial("logs/JUVITEK_APP.log", "SN42"), "logs/JUVITEK_APP_SN42.log");
    EXPECT_EQ(H::name_with_serial("logs/a.b.log", "7"), "logs/a.b_7.log");
    EXPECT_EQ(H::name_with_serial("logs/JUVITEK_APP", "SN42"), "logs/JUVITEK_APP_SN42");
    // A dot in the folder name does not count: the number goes to the end of a file name that has
    // no dot itself.
    EXPECT_EQ(H::name_with_serial("my.logs/app", "7"), "my.logs/app_7");
}

TEST_F(DailyRotation, AddSerialNumberMovesTheFileAndGoesOnWritingThere) {
    juvlog::apply_production();
    auto* handler = dynamic_cast<juvlog::SerialNumberFileHandler*>(
        log4cplus::Logger::getRoot().getAppender("file").get());
    ASSERT_NE(handler, nullptr);
    // A file already under the new name must be replaced, so its text may not turn up in the
    // result.
    write("logs/JUVITEK_APP_SN42.log", "stale\n");
    const auto logger = juvlog::get("tool");
    juvlog::warning(logger, "before");
    // The record logged before moves along with the file, and the next one is appended to it under
    // the new name.
    handler->add_sn_to_filename("SN42");
    juvlog::warning(logger, "after");
    EXPECT_EQ(handler->file_name(), "logs/JUVITEK_APP_SN42.log");
    EXPECT_FALSE(QFile::exists("logs/JUVITEK_APP.log"));
    EXPECT_EQ(messages("logs/JUVITEK_APP_SN42.log"), "before\nafter\n");
    EXPECT_EQ(read("logs/JUVITEK_APP_SN42.log").find("stale"), std::string::npos);
}

}  // namespace
