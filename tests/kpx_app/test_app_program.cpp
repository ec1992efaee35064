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

int data_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return -1;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'),
                                                                      Qt::SkipEmptyParts);
    return lines.isEmpty() ? 0 : lines.size() - 1;  // without the header
}

QString ask(QTcpSocket& socket, const QByteArray& command) {
    socket.write(command + "\r\n");
    socket.waitForBytesWritten(kWaitMs);
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kWaitMs)) return QStringLiteral("(no reply)");
    return QString::fromLatin1(socket.readLine()).trimmed();
}

}  // namespace

TEST(AppProgram, StopSignalEndsInOrderWithTheDataLogWritten) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());

        QProcess sim;
        sim.start(QStringLiteral(KPX_SIM_EXE), {QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(sim.waitForReadyRead(kWaitMs));
        const auto match = QRegularExpression(QStringLiteral(R"(listening on 127\.0\.0\.1:(\d+))"))
                               .match(QString::fromLatin1(sim.readLine()));
        ASSERT_TRUE(match.hasMatch());
        const auto port = static_cast<quint16>(match.captured(1).toUInt());

        // The driver locks from the start, so every report is a sample for the data log.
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
        env.insert(QStringLiteral("KPX_PROBE_DATALOG"), dir.filePath(QStringLiteral("samples.csv")));
        QProcess app;
        app.setProcessEnvironment(env);
        app.setWorkingDirectory(dir.path());
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        app.start(QStringLiteral(KPX_APP_EXE), {QStringLiteral("127.0.0.1:%1").arg(port)});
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

        operator_link.close();
        sim.terminate();
        EXPECT_TRUE(sim.waitForFinished(kWaitMs));
    }
}
