#pragma once
// Records the messages that reach one logger (and its descendants) at or above a level, for
// tests of what is logged and how often. Attached for the life of the object.
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <mutex>

#include "juvlog/log.h"

class LogCapture {
public:
    // An empty name: the root logger, which every logger reaches.
    LogCapture(const QString& logger_name, log4cplus::LogLevel from)
        : logger_(logger_name.isEmpty() ? log4cplus::Logger::getRoot()
                                        : juvlog::get(logger_name.toUtf8().constData())),
          sink_(new Sink(from)),
          appender_(sink_) {
        logger_.addAppender(appender_);
    }
    ~LogCapture() { logger_.removeAppender(appender_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const {
        std::lock_guard<std::mutex> lock(sink_->mutex);
        return sink_->messages;
    }
    // How many messages begin with `start`.
    int count(const QString& start) const {
        const QStringList all = messages();
        return int(std::count_if(all.begin(), all.end(),
                                 [&](const QString& m) { return m.startsWith(start); }));
    }

private:
    class Sink : public log4cplus::Appender {
    public:
        explicit Sink(log4cplus::LogLevel from) : from_(from) {}
        ~Sink() override { destructorImpl(); }
        void close() override {}
        std::mutex mutex;  // guards messages: a logging thread appends while the test reads
        QStringList messages;

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            if (event.getLogLevel() < from_) return;
            std::lock_guard<std::mutex> lock(mutex);
            messages << QString::fromStdString(event.getMessage());
        }

    private:
        log4cplus::LogLevel from_;
    };

    log4cplus::Logger logger_;
    Sink* sink_;
    log4cplus::SharedAppenderPtr appender_;
};
