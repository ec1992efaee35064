// The real program against the real simulator, writing its data log to a full file system (a
// small tmpfs in a mount namespace of its own): a stop signal still ends it in order, but the
// samples it could not write are reported on the error output and the exit status is 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kWaitMs = 20000;

// The last line of the probe file that begins with `word`, split into its fields.
QStringList last_probe_line(const QString& path, const QString& word) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList found;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 2 && fields[1] == word) found = fields;
    }
    return found;
}

QString ask(QTcpSocket& socket, const QByteArray& command) {
    socket.write(command + "\r\n");
    socket.waitForBytesWritten(kWaitMs);
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kWaitMs)) return QStringLiteral("(no reply)");
    return QString::fromLatin1(socket.readLine()).trimmed();
}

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

    QProcess sim;
    sim.start(QStringLiteral(KPX_SIM_EXE), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(sim.waitForReadyRead(kWaitMs));
    const auto match = QRegularExpression(QStringLiteral(R"(listening on 127\.0\.0\.1:(\d+))"))
                           .match(QString::fromLatin1(sim.readLine()));
    ASSERT_TRUE(match.hasMatch());
    const auto port = static_cast<quint16>(match.captured(1).toUInt());

    // Locked from the start, so every report is a sample for the data log.
    QTcpSocket operator_link;
    operator_link.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(operator_link.waitForConnected(kWaitMs));
    for (const char* command : {"TEC,ON", "CURRENT,ON", "SLAVE,LOCK"})
        ASSERT_EQ(ask(operator_link, command), QStringLiteral("OK")) << command;

    const QString probe = dir.filePath(QStringLiteral("probe.txt"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("KPX_PROBE"), probe);
    env.insert(QStringLiteral("KPX_PROBE_DATALOG"), full + QStringLiteral("/samples.csv"));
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
               QStringLiteral(KPX_APP_EXE), QStringLiteral("127.0.0.1:%1").arg(port)});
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

    operator_link.close();
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(kWaitMs));
}
