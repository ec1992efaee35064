// The real program against the real simulator, writing its data log to a full file system (a
// small tmpfs in a mount namespace of its own): a stop signal still ends it in order, but the
// samples it could not write are reported on the error output and the exit status is 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "program_fixture.h"

namespace {

constexpr int kWaitMs = kProgramWaitMs;

bool mount_namespaces_allowed() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")});
    return probe.waitForFinished(kWaitMs) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

}  // namespace

TEST(AppExit, SamplesLostToAFullDiskAtStopMakeTheExitStatusOne) {
    if (!mount_namespaces_allowed())
        GTEST_SKIP() << "unshare -m is not permitted here: no private tmpfs for a full disk";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString full = dir.filePath(QStringLiteral("full"));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("full")));

    LockedSimulator sim;
    ASSERT_NE(sim.port(), 0) << "the simulator did not start and lock";
    const QString probe = dir.filePath(QStringLiteral("probe.txt"));
    const QProcessEnvironment env =
        program_environment(dir, probe, full + QStringLiteral("/samples.csv"));
    // A 64 KiB tmpfs filled to the last byte, seen only by the program.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=64k kpx-full \"$1\" || exit 97; "
        "dd if=/dev/zero of=\"$1/filler\" bs=4k 2>/dev/null; exec \"$2\" \"$3\"");
    QProcess app;
    app.setProcessEnvironment(env);
    app.setWorkingDirectory(dir.path());
    app.start(QStringLiteral("unshare"),
              {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
               QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), full,
               QStringLiteral(KPX_APP_EXE), sim.address()});
    ASSERT_TRUE(app.waitForStarted(kWaitMs));

    // More than a block taken and nothing of it written: the disk is full.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList log = last_probe_line(probe, QStringLiteral("log"));
            return log.size() == 4 && log[3].toInt() > 12;
        },
        kWaitMs))
        << app.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(kWaitMs));
    const QString errors = QString::fromLocal8Bit(app.readAllStandardError());
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1) << errors.toStdString();

    const QStringList end = last_probe_line(probe, QStringLiteral("end"));
    ASSERT_EQ(end.size(), 4) << "no end line in the probe file";
    const int lost = end[3].toInt();
    EXPECT_GT(lost, 12);
    EXPECT_TRUE(errors.contains(
        QRegularExpression(QStringLiteral("kpx_app: %1 samples could not be written to the "
                                          "data log and are lost: .*No space left on device")
                               .arg(lost))))
        << errors.toStdString();
    // No box waits for an answer when a stop signal ends the program: the only box is the one
    // the failing writes showed while the program ran.
    QFile file(probe);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(" box Data log"));
}
