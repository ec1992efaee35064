// Test entry for modules without widgets: a core application so that Qt event loops,
// timers and queued signals work in the tests.
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Quiet by default; tests that check logging configure their own appenders.
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
