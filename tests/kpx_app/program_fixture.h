#pragma once
// The real program against the real simulator, in processes of their own: the simulator with
// the driver locked from the start (so every report is a sample for the data log), and the
// program's environment on Qt's offscreen platform with its probe and data log in a scratch
// folder. KPX_SIM_EXE names the simulator.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

inline constexpr int kProgramWaitMs = 20000;

// The last line of the probe file that begins with `word`, split into its fields.
inline QStringList last_probe_line(const QString& path, const QString& word) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList found;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 2 && fields[1] == word) found = fields;
    }
    return found;
}

inline QString ask(QTcpSocket& socket, const QByteArray& command) {
    socket.write(command + "\r\n");
    socket.waitForBytesWritten(kProgramWaitMs);
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(kProgramWaitMs)) return QStringLiteral("(no reply)");
    return QString::fromLatin1(socket.readLine()).trimmed();
}

class LockedSimulator {
public:
    // Starts the simulator and locks its driver; check `port()` (0: it failed).
    LockedSimulator() {
        sim_.start(QStringLiteral(KPX_SIM_EXE), {QStringLiteral("--port"), QStringLiteral("0")});
        if (!sim_.waitForReadyRead(kProgramWaitMs)) return;
        const auto match = QRegularExpression(QStringLiteral(R"(listening on 127\.0\.0\.1:(\d+))"))
                               .match(QString::fromLatin1(sim_.readLine()));
        if (!match.hasMatch()) return;
        const auto port = static_cast<quint16>(match.captured(1).toUInt());
        link_.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!link_.waitForConnected(kProgramWaitMs)) return;
        for (const char* command : {"TEC,ON", "CURRENT,ON", "SLAVE,LOCK"})
            if (ask(link_, command) != QStringLiteral("OK")) return;
        port_ = port;
    }
    ~LockedSimulator() {
        link_.close();
        sim_.terminate();
        EXPECT_TRUE(sim_.waitForFinished(kProgramWaitMs));
    }
    quint16 port() const { return port_; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    QProcess sim_;
    QTcpSocket link_;
    quint16 port_ = 0;
};

// The program's environment: offscreen, settings and data under `dir`, the probe writing to
// `probe` and the data log on from the start at `datalog`.
inline QProcessEnvironment program_environment(const QTemporaryDir& dir, const QString& probe,
                                               const QString& datalog) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("KPX_PROBE"), probe);
    env.insert(QStringLiteral("KPX_PROBE_DATALOG"), datalog);
    return env;
}
