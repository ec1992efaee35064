// The real program on Qt's offscreen platform against the real simulator: a stop signal ends
// it in order, with the data log complete and exit status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "program_fixture.h"

namespace {

constexpr int kWaitMs = kProgramWaitMs;

int data_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return -1;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'),
                                                                      Qt::SkipEmptyParts);
    return lines.isEmpty() ? 0 : lines.size() - 1;  // without the header
}

}  // namespace

TEST(AppProgram, StopSignalEndsInOrderWithTheDataLogWritten) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());

        LockedSimulator sim;
        ASSERT_NE(sim.port(), 0) << "the simulator did not start and lock";
        const QString probe = dir.filePath(QStringLiteral("probe.txt"));
        const QProcessEnvironment env =
            program_environment(dir, probe, dir.filePath(QStringLiteral("samples.csv")));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(dir.path());
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(KPX_APP_EXE), {sim.address()});
        ASSERT_TRUE(app.waitForStarted(kWaitMs));

        // Stop while samples are held back: more than one block taken, not a whole number of
        // blocks (the data log writes ten at a time).
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QStringList log = last_probe_line(probe, QStringLiteral("log"));
                return log.size() == 4 && log[2].toInt() > 10 && log[3].toInt() > 0;
            },
            kWaitMs));
        ::kill(static_cast<pid_t>(app.processId()), signal_number);
        ASSERT_TRUE(app.waitForFinished(kWaitMs));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);

        const QStringList end = last_probe_line(probe, QStringLiteral("end"));
        ASSERT_EQ(end.size(), 4) << "no end line in the probe file";
        EXPECT_EQ(end[3], QStringLiteral("0")) << "samples left unwritten";
        EXPECT_EQ(data_rows(dir.filePath(QStringLiteral("samples.0.csv"))), end[2].toInt());
    }
}
