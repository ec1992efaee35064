/*
 * Gives logging tests a throwaway working directory, redirected streams and hand-built events.
 * SetUp makes a temporary directory current and creates "logs" in it, so relative log paths land
 * there. TearDown first resets log4cplus and only then returns to the previous directory; the
 * temporary one is removed when the fixture object is destroyed. StreamCapture swaps a stream's
 * buffer for as long as it lives, and make_event builds a record with a chosen time that can go
 * straight to a layout or an appender.
 */
#pragma once
// Each logging test runs in a fresh working directory with its "logs" folder, and leaves no
// appender behind (files closed before the folder goes).
#include <gtest/gtest.h>
#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "juvlog/configuration.h"

class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        previous_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        ASSERT_TRUE(QDir().mkdir("logs"));
        juvlog::register_components();
    }
    void TearDown() override {
        log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
        QDir::setCurrent(previous_);
    }

    static std::string read(const QString& path) {
        QFile file(path);
        // A missing file yields a marker text instead of a failure here, so a failing comparison
        // shows which path was absent.
        if (!file.open(QIODevice::ReadOnly)) return "<missing " + path.toStdString() + ">";
        return file.readAll().toStdString();
    }
    static void write(const QString& path, const std::string& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    QTemporaryDir dir_;
    QString previous_;
};

// Captures what is written to std::cout (log4cplus's console) or std::cerr.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream)
        : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
    ~StreamCapture() { stream_.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    // Must stay declared before previous_, whose initialiser already hands this buffer to the
    // stream.
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

inline log4cplus::spi::InternalLoggingEvent make_event(const std::string& logger,
                                                       log4cplus::LogLevel level,
                                                       const std::string& message,
                                                       const QDateTime& when) {
    // toSecsSinceEpoch drops the milliseconds, so they are added back: 14:30:05.123 is the whole
    // second plus 123 ms.
    const log4cplus::helpers::Time time = log4cplus::helpers::from_time_t(when.toSecsSinceEpoch()) +
                                          std::chrono::milliseconds(when.time().msec());
    return log4cplus::spi::InternalLoggingEvent(logger, level, "", {}, message, "", "", time, "",
                                                0);
}
