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

// The port a starting server prints as "port N".
inline int read_port(QProcess& process) {
    static const QRegularExpression port_line(QStringLiteral("port (\\d+)"));
    QString seen;
    for (int i = 0; i < 100; ++i) {
        process.waitForReadyRead(200);
        seen += QString::fromUtf8(process.readAll());
        const auto m = port_line.match(seen);
        if (m.hasMatch()) return m.captured(1).toInt();
    }
    throw std::runtime_error("the test's HTTP server gave no port");
}

class HttpServer {
public:
    HttpServer() {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("python3"), {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                                   "--directory", root_.path()});
        if (!process_.waitForStarted(10000)) throw std::runtime_error("python3 did not start");
        port_ = read_port(process_);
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
    // Requests served so far (http.server logs one line per request).
    int requests() {
        process_.waitForReadyRead(100);
        log_ += QString::fromUtf8(process_.readAll());
        return log_.count(QStringLiteral("\"GET "));
    }

private:
    QString log_;
    QTemporaryDir root_;
    QProcess process_;
    int port_ = 0;
};

// A real HTTP server on loopback that answers every request slowly: the headers at once (the
// body's full length announced), then `chunk` bytes every `gap` seconds.
class DripServer {
public:
    DripServer(int chunk, double gap, qint64 length) {
        static const char* script = R"(
import socket, sys, time
chunk, gap, length = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(4)
print('port', s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.recv(65536)
    try:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % length)
        sent = 0
        while sent < length:
            time.sleep(gap); c.sendall(b'x' * chunk); sent += chunk
    except OSError:
        pass
    c.close()
)";
        process_.start(QStringLiteral("python3"), {"-u", "-c", script, QString::number(chunk), QString::number(gap),
                                                   QString::number(length)});
        if (!process_.waitForStarted(10000)) throw std::runtime_error("python3 did not start");
        port_ = read_port(process_);
    }
    ~DripServer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    QString site() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

private:
    QProcess process_;
    int port_ = 0;
};

}  // namespace fwtest
