// Test entry for widget tests: a full QApplication, on the offscreen platform unless the
// environment already chose one.
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <QApplication>

#include "core/program/qt_handover_tsan.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    announce_qt_handovers_to_tsan();
    QApplication app(argc, argv);
    // Quiet by default; tests that check logging configure their own appenders.
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
