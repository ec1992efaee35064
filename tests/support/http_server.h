#pragma once
// A real HTTP server on loopback serving a folder (Python's http.server), for the online check.
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <stdexcept>

namespace fwtest {

class HttpServer {
public:
    HttpServer() {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("python3"), {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                                   "--directory", root_.path()});
        if (!process_.waitForStarted(10000)) throw std::runtime_error("python3 did not start");
        static const QRegularExpression port_line(QStringLiteral("port (\\d+)"));
        QString seen;
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            process_.waitForReadyRead(200);
            seen += QString::fromUtf8(process_.readAll());
            const auto m = port_line.match(seen);
            if (m.hasMatch()) port_ = m.captured(1).toInt();
        }
        if (port_ == 0) throw std::runtime_error("http.server gave no port");
    }
    ~HttpServer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    QString site() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // Places a file under the served folder (path like "support/software/grm").
    void put(const QString& path, const QByteArray& body) {
        const QString full = root_.filePath(path);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        f.open(QIODevice::WriteOnly);
        f.write(body);
    }
    QString root() const { return root_.path(); }

private:
    QTemporaryDir root_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace fwtest
