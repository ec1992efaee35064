// The data log against real files in a scratch working directory, with a stepped clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <sys/resource.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>

#include "core/laser/kpx_log.h"
#include "core/link/errors.h"
#include "juvlog/log.h"

namespace {

constexpr double START = 1'700'000'000.0;

QByteArray read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
    return file.readAll();
}

const QByteArray HEADER_ROW = "time,current,signal\r\n";

// The row of sample k as `DataLog::take` makes it: taken k seconds after t0, current k mA,
// -2.5 V (signal 0.5).
QByteArray row(int k) {
    return QStringLiteral("%1.0,%1.0,0.5\r\n").arg(k).toUtf8();
}
QByteArray rows(int first, int last) {
    QByteArray text;
    for (int k = first; k <= last; ++k) text += row(k);
    return text;
}

class DataLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        log.t0 = START;
    }
    void TearDown() override { QDir::setCurrent(previous); }

    QString path(const QString& name) const { return dir.filePath(name); }
    // Samples first..last, each k seconds after t0; returns the samples written.
    int take(int first, int last) {
        int written = 0;
        for (int k = first; k <= last; ++k) {
            now = START + k;
            written += log.append_sample(k, -2.5);
        }
        return written;
    }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    QString previous;
    double now = START;
    KPXLog log{[this] { return now; }};
};

TEST_F(DataLog, WritesBlocksOfTenWithShortestNumbersAndCrLf) {
    struct Sample {
        double current, voltage;
        const char* row;
    };
    const Sample samples[] = {
        {12.5, -2.5, "0.0,12.5,0.5"},
        {0.1, -5, "0.25,0.1,0.0"},
        {3, 0, "0.5,3.0,1.0"},
        {150, 2.5, "0.75,150.0,0.5"},
        {149.75, -3.75, "1.0,149.75,0.25"},
        {100.125, 5, "1.25,100.125,1.0"},
        {12.5, -2.5, "1.5,12.5,0.5"},
        {0.1, -5, "1.75,0.1,0.0"},
        {3, 0, "2.0,3.0,1.0"},
        {150, 2.5, "2.25,150.0,0.5"},
        {149.75, -3.75, "2.5,149.75,0.25"},
        {100.125, 5, "2.75,100.125,1.0"},
    };
    log.choose_location(path("data.csv"));
    log.start_logging("1 hour");
    QByteArray expected = HEADER_ROW;
    for (int i = 0; i < 12; ++i) {
        now = START + 0.25 * i;
        EXPECT_EQ(log.append_sample(samples[i].current, samples[i].voltage), i == 9 ? 10 : 0) << i;
        if (i < 10) expected += QByteArray(samples[i].row) + "\r\n";
    }
    EXPECT_EQ(read(path("data.0.csv")), expected);
    EXPECT_EQ(log.backlog_counter, 2);

    EXPECT_EQ(log.flush(), 2);
    expected += QByteArray(samples[10].row) + "\r\n" + samples[11].row + "\r\n";
    EXPECT_EQ(read(path("data.0.csv")), expected);
    EXPECT_EQ(log.flush(), 0);  // nothing pending: the file is opened but stays as it is
    EXPECT_EQ(read(path("data.0.csv")), expected);
    EXPECT_EQ(files(), QStringList{"data.0.csv"});
}

TEST_F(DataLog, FlushWritesPendingSamplesAndBeginsFileWithHeader) {
    // Disabled: samples are held for the plots only and never counted for the file.
    take(0, 4);
    EXPECT_EQ(log.flush(), 0);
    EXPECT_EQ(log.backlog_counter, 0);
    EXPECT_TRUE(files().isEmpty());

    log.choose_location(path("run.csv"));
    log.start_logging("1 hour");
    EXPECT_EQ(log.flush(), 0);  // nothing pending still begins the file
    EXPECT_EQ(read(path("run.0.csv")), HEADER_ROW);

    take(5, 7);  // fewer than a block, then the lock is lost
    EXPECT_EQ(log.stop_logging(), 3);
    EXPECT_FALSE(log.enabled);
    EXPECT_EQ(read(path("run.0.csv")), HEADER_ROW + rows(5, 7));
    EXPECT_EQ(log.size(), 8);
}

TEST_F(DataLog, ExistingFileIsContinued) {
    QFile old(path("run.0.csv"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("earlier\r\n");
    old.close();
    log.choose_location(path("run.csv"));
    log.start_logging("1 hour");
    take(0, 1);
    EXPECT_EQ(log.flush(), 2);
    EXPECT_EQ(read(path("run.0.csv")), "earlier\r\n" + HEADER_ROW + rows(0, 1));
}

TEST_F(DataLog, WithoutLocationNamesFileAfterLocalTimeInUsersDataFolder) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data-home").toUtf8());
    now = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 600)).toMSecsSinceEpoch() / 1000.0;
    log.t0 = now;
    log.start_logging("1 hour");
    log.append_sample(1.0, -2.5);
    EXPECT_EQ(log.flush(), 1);
    qputenv("XDG_DATA_HOME", saved);

    // Nothing lands in the folder the program was started from.
    EXPECT_EQ(files(), QStringList{});
    ASSERT_TRUE(log.filename);
    EXPECT_TRUE(log.filename->startsWith(path("data-home") + "/")) << log.filename->toStdString();
    EXPECT_TRUE(log.filename->endsWith("/datalog/2024_03_05_07_08_09.0.csv"));
    EXPECT_EQ(read(*log.filename), HEADER_ROW + "0.0,1.0,0.5\r\n");
}

// A link planted at the next part's name must not redirect the rows into its target.
TEST_F(DataLog, SymbolicLinkAtLogFileIsRefusedAndItsTargetUntouched) {
    QFile victim(path("victim.txt"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("precious\n");
    victim.close();
    ASSERT_TRUE(QFile::link(path("victim.txt"), path("run.0.csv")));
    log.choose_location(path("run.csv"));
    log.start_logging("1 hour");
    take(0, 1);
    try {
        log.flush();
        ADD_FAILURE() << "the write through a symbolic link was not refused";
    } catch (const DataLogError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("symbolic link"));
    }
    EXPECT_EQ(read(path("victim.txt")), "precious\n");
    EXPECT_TRUE(QFileInfo(path("run.0.csv")).isSymLink());
    // The samples stay pending for a write to a location the operator chooses next.
    log.choose_location(path("other.csv"));
    EXPECT_EQ(log.flush(), 2);
    EXPECT_EQ(read(path("other.0.csv")), HEADER_ROW + rows(0, 1));
}

TEST_F(DataLog, SplitsAfterIntervalAtNextBlock) {
    log.choose_location(path("data.csv"));
    log.start_logging("1 minute");
    EXPECT_EQ(take(0, 9), 10);    // part 0 begun at +9 s
    EXPECT_EQ(take(60, 69), 10);  // exactly 60 s later: still part 0
    EXPECT_EQ(take(70, 79), 10);  // more than 60 s: part 1, with its own header
    EXPECT_EQ(take(80, 89), 10);
    EXPECT_EQ(read(path("data.0.csv")), HEADER_ROW + rows(0, 9) + rows(60, 69));
    EXPECT_EQ(read(path("data.1.csv")), HEADER_ROW + rows(70, 79) + rows(80, 89));
    EXPECT_EQ(log.filename_suffix, 1);
    EXPECT_EQ(files(), (QStringList{"data.0.csv", "data.1.csv"}));
}

TEST_F(DataLog, LocationChosenWhileBegunKeepsPartNumberWithoutHeader) {
    log.choose_location(path("first.csv"));
    log.start_logging("1 minute");
    take(0, 9);
    take(100, 109);  // split: first.1.csv
    log.choose_location(path("second.csv"));
    take(110, 119);
    EXPECT_EQ(read(path("first.1.csv")), HEADER_ROW + rows(100, 109));
    EXPECT_EQ(read(path("second.1.csv")), rows(110, 119));
    EXPECT_EQ(files(), (QStringList{"first.0.csv", "first.1.csv", "second.1.csv"}));
}

TEST(DataLogHandlers, ChosenPathGivesPrefix) {
    const struct {
        QString chosen;
        std::optional<QString> prefix;
    } cases[] = {
        {"/d/data.csv", QString("/d/data")},
        {"/d/data", QString("/d/data")},
        {"/d/a.csv.csv", QString("/d/a.csv")},
        {"/d/a.CSV", QString("/d/a.CSV")},
        {"", std::nullopt},
        {".csv", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefix_from_chosen_path(c.chosen), c.prefix) << c.chosen.toStdString();
        KPXLog log;
        log.filename_prefix = QString("kept");
        log.choose_location(c.chosen);
        EXPECT_EQ(log.filename_prefix, c.prefix.value_or("kept")) << c.chosen.toStdString();
    }
}

TEST(DataLogHandlers, EnablingTakesIntervalFromComboItem) {
    const struct {
        const char* item;
        int seconds;
    } cases[] = {{"1 minute", 60},
                 {"1 hour", 3600},
                 {"4 hours", 14400},
                 {"12 hours", 43200},
                 {"Daily", 86400}};
    for (const auto& c : cases) {
        KPXLog log;
        log.interval_seconds = 1;
        log.start_logging(c.item);
        EXPECT_EQ(log.interval_seconds, c.seconds) << c.item;
        EXPECT_TRUE(log.enabled);
    }
    KPXLog log;
    log.interval_seconds = 77;
    log.start_logging("2 hours");
    EXPECT_EQ(log.interval_seconds, 77);
    EXPECT_TRUE(log.enabled);
    EXPECT_EQ(interval_for_item("daily"), std::nullopt);
}

TEST(NormalisePd, OneMeanDecides) {
    EXPECT_DOUBLE_EQ(normalise_pd(-5.0), 0.0);
    EXPECT_DOUBLE_EQ(normalise_pd(0.0), 1.0);
    EXPECT_DOUBLE_EQ(normalise_pd(2.5), 0.5);
    const struct {
        QVector<double> in, out;
    } cases[] = {
        {{-5, 0, -2.5}, {0, 1, 0.5}},
        {{-1, 3}, {-0.2, 0.6}},  // mean above 0: divided only
        {{1, -3}, {1.2, 0.4}},   // mean below 0: shifted, the positive value too
        {{0, 0}, {1, 1}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const QVector<double> got = normalise_pd(c.in);
        ASSERT_EQ(got.size(), c.out.size());
        for (int i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12);
    }
    const QVector<float> scan = normalise_pd(QVector<float>{-4.0f, 1.0f});
    ASSERT_EQ(scan.size(), 2);
    EXPECT_FLOAT_EQ(scan[0], 0.2f);
    EXPECT_FLOAT_EQ(scan[1], 1.2f);
}

// The file showed 0.38360000000000005 for a driver's -3.082 V: the signal is the decimal
// result of the driver's digits, written in its shortest text.
TEST_F(DataLog, SignalIsWrittenWithTheDriversDigits) {
    const struct {
        double voltage;
        const char* signal;
    } cases[] = {
        {-3.082, "0.3836"},  {-0.001, "0.9998"}, {-4.999, "0.0002"}, {-1.1, "0.78"},
        {0.3, "0.06"},       {-5, "0.0"},        {2.5, "0.5"},       {-0.0000123, "0.99999754"},
        {-1.23456789012, "0.753086421976"},
    };
    log.choose_location(path("digits.csv"));
    log.start_logging("1 hour");
    QByteArray expected = HEADER_ROW;
    for (const auto& c : cases) {
        log.append_sample(7.0, c.voltage);
        expected += QByteArray("0.0,7.0,") + c.signal + "\r\n";
        EXPECT_EQ(normalise_sample(c.voltage), QString::fromLatin1(c.signal).toDouble())
            << c.voltage;
    }
    log.flush();
    EXPECT_EQ(read(path("digits.0.csv")), expected);
}

// The window shows where the samples go: the default folder, then a chosen file's next part.
TEST_F(DataLog, LocationNamesTheFileTheSamplesGoTo) {
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("data-home").toUtf8());
    EXPECT_EQ(log.location(), KPXLog::default_folder() + "/");
    EXPECT_TRUE(log.location().startsWith(path("data-home")));
    qputenv("XDG_DATA_HOME", saved);

    log.choose_location(path("run.csv"));
    EXPECT_EQ(log.location(), path("run.0.csv"));
    log.start_logging("1 hour");
    log.flush();
    EXPECT_EQ(log.location(), path("run.0.csv"));
    log.choose_location(path("other.csv"));  // taken at the next write, same part number
    EXPECT_EQ(log.location(), path("other.0.csv"));
}

TEST_F(DataLog, HoldsTheLatest300Samples) {
    take(0, 304);
    ASSERT_EQ(log.size(), N_BACKLOG);
    for (const auto& values : log.sample_values) ASSERT_EQ(values.size(), N_BACKLOG);
    EXPECT_EQ(log.sample_values[0].front(), 5.0);
    EXPECT_EQ(log.sample_values[1].front(), 5.0);
    EXPECT_EQ(log.sample_values[0].back(), 304.0);
    EXPECT_EQ(log.sample_values[2].back(), 0.5);
    log.reset();
    EXPECT_EQ(log.size(), 0);
}

TEST_F(DataLog, SampleNeedsStartTime) {
    log.t0.reset();
    EXPECT_THROW(log.append_sample(1.0, -1.0), AssertionError);
    EXPECT_EQ(log.size(), 0);
}

// Collects the messages logged by the data log.
class CaptureAppender : public log4cplus::Appender {
public:
    QStringList errors;
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        if (event.getLogLevel() == log4cplus::ERROR_LOG_LEVEL)
            errors << QString::fromStdString(event.getMessage());
    }
};

TEST_F(DataLog, RefusesValuesThatAreNotNumbers) {
    auto* capture = new CaptureAppender;
    log4cplus::SharedAppenderPtr appender(capture);
    log4cplus::Logger logger = juvlog::get("app.kpx_log");
    logger.addAppender(appender);
    log.start_logging("1 hour");
    const struct {
        QVariant current, voltage;
        QString message;
    } refused[] = {
        {QVariant(true), QVariant(-1.0), "Invalid data type to append - bool or double."},
        {QVariant(1.0), QVariant(false), "Invalid data type to append - double or bool."},
        {QVariant(QString("12.5")), QVariant(-1), "Invalid data type to append - QString or int."},
        {QVariant(), QVariant(-1.0), "Invalid data type to append - invalid or double."},
    };
    for (const auto& c : refused) {
        capture->errors.clear();
        EXPECT_EQ(log.append_sample(c.current, c.voltage), 0);
        EXPECT_EQ(capture->errors, QStringList{c.message});
    }
    EXPECT_EQ(log.size(), 0);
    EXPECT_EQ(log.backlog_counter, 0);

    capture->errors.clear();
    log.append_sample(QVariant(3), QVariant(-2.5f));
    log.append_sample(QVariant(qlonglong(4)), QVariant(qQNaN()));  // NaN is a number
    EXPECT_TRUE(capture->errors.isEmpty());
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log.sample_values[1], (QVector<double>{3.0, 4.0}));
    EXPECT_EQ(log.sample_values[2][0], 0.5);
    EXPECT_TRUE(qIsNaN(log.sample_values[2][1]));
    EXPECT_EQ(log.backlog_counter, 2);
    logger.removeAppender(appender);
}

TEST_F(DataLog, FailedWriteKeepsSamplesForLaterWrite) {
    const QString bad = path("missing/data.0.csv");
    log.choose_location(path("missing/data.csv"));
    log.start_logging("1 hour");
    take(0, 8);
    try {
        take(9, 9);
        FAIL() << "no error";
    } catch (const DataLogError& e) {
        EXPECT_EQ(error_text(e),
                  "Cannot write data log file " + bad + ": No such file or directory");
    }
    EXPECT_EQ(log.backlog_counter, 10);
    EXPECT_FALSE(log.filename.has_value());

    take(10, 18);                              // no retry between blocks
    EXPECT_THROW(take(19, 19), DataLogError);  // retried with the next block
    EXPECT_EQ(log.backlog_counter, 20);
    EXPECT_THROW(log.stop_logging(), DataLogError);
    EXPECT_TRUE(log.enabled);  // still counting, so the pending rows stay the latest ones

    log.choose_location(path("good.csv"));
    take(20, 29);
    EXPECT_EQ(read(path("good.0.csv")), HEADER_ROW + rows(0, 29));
    EXPECT_EQ(log.backlog_counter, 0);
    EXPECT_EQ(log.flush(), 0);
    EXPECT_EQ(read(path("good.0.csv")), HEADER_ROW + rows(0, 29));
    EXPECT_EQ(files(), QStringList{"good.0.csv"});
}

// A lock edge resets the log; samples a failed write left pending were dropped with it.
TEST_F(DataLog, ResetAfterFailedWriteCarriesPendingSamplesToTheNextWrite) {
    log.choose_location(path("missing/data.csv"));
    log.start_logging("1 hour");
    take(0, 6);
    EXPECT_THROW(log.flush(), DataLogError);  // the window's flush at the lock edge
    log.reset();                              // the new lock begins
    EXPECT_EQ(log.size(), 0);
    EXPECT_EQ(log.carried(), 7);

    ASSERT_TRUE(QDir(dir.path()).mkdir("missing"));  // the folder can be written again
    log.t0 = START + 100;
    now = START + 105;
    EXPECT_EQ(log.append_sample(5, -2.5), 0);
    EXPECT_EQ(log.flush(), 8);
    EXPECT_EQ(read(path("missing/data.0.csv")),
              HEADER_ROW + rows(0, 6) + QByteArray("5.0,5.0,0.5\r\n"));
    EXPECT_EQ(log.carried(), 0);
    EXPECT_EQ(log.flush(), 0) << "carried samples are written once";

    // Disabled, a reset drops the held samples as before: nothing was meant for the file.
    log.stop_logging();
    take(0, 3);
    log.reset();
    EXPECT_EQ(log.carried(), 0);
}

// Limits the size of files this process may write, so that a write stops part way.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(DataLog, PartiallyFailedWriteIsTakenBackAndNotDuplicated) {
    log.choose_location(path("data.csv"));
    log.start_logging("1 hour");
    {
        // A new file that takes only part of the first block is removed again.
        FileSizeLimit limit(HEADER_ROW.size() + 20);
        EXPECT_THROW(take(0, 9), DataLogError);
    }
    EXPECT_FALSE(QFile::exists(path("data.0.csv")));
    take(10, 19);
    const QByteArray first = HEADER_ROW + rows(0, 19);
    ASSERT_EQ(read(path("data.0.csv")), first);
    {
        // An existing file is cut back to where the block began.
        FileSizeLimit limit(first.size() + 20);
        try {
            take(20, 29);
            FAIL() << "no error";
        } catch (const DataLogError& e) {
            EXPECT_TRUE(error_text(e).endsWith(path("data.0.csv") + ": File too large"))
                << e.what();
        }
    }
    EXPECT_EQ(read(path("data.0.csv")), first);
    EXPECT_EQ(log.flush(), 10);
    EXPECT_EQ(read(path("data.0.csv")), first + rows(20, 29));
}

}  // namespace
