#pragma once
// The main window's periodic queries of the driver (the event log backlog and the lock edge
// positions), run on a thread of their own so that the window never waits on the driver's
// link while the poller holds it. Requests arrive as queued calls, results leave as signals.
#include <QObject>
#include <QString>
#include <memory>

class JUVDevice;

// The scan plot's lock line and band, as fractions of the ramp.
struct EdgePositions {
    double pos = 0.5;
    double low = 0.55;
    double high = 0.6;
};
Q_DECLARE_METATYPE(EdgePositions)

// Reads "SLAVE,EDGEPOS" replies: three numbers separated by blanks. Throws ValueError.
EdgePositions parse_edge_positions(const QString& reply);

class KPXQueries : public QObject {
    Q_OBJECT
public:
    explicit KPXQueries(std::shared_ptr<JUVDevice> device, QObject* parent = nullptr);

    // Absent once the window has closed the link. Safe from any thread.
    std::shared_ptr<JUVDevice> dev() const { return std::atomic_load(&dev_); }
    void set_dev(std::shared_ptr<JUVDevice> device) { std::atomic_store(&dev_, std::move(device)); }

public Q_SLOTS:
    // Sends the backlog command (for example "LOG,BACKLOG,0"); the reply comes with the moment
    // its ages count from, the middle of the exchange.
    void query_backlog(const QString& command);
    // "version", then "SLAVE,EDGEPOS" when the firmware knows it; older firmware gets the
    // fixed marks 0.5, 0.55 and 0.6 without the second query.
    void query_edge_positions();

Q_SIGNALS:
    void got_backlog(const QString& reply, double now);
    void backlog_failed(const QString& reason);
    void got_edge_positions(const EdgePositions& edges);
    void edge_positions_failed(const QString& reason);

private:
    std::shared_ptr<JUVDevice> dev_;
};
