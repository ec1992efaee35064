#pragma once
// SIGTERM and SIGINT as a Qt signal: the handler only writes to a pipe, and a socket notifier
// brings the stop request into the event loop of the thread that created this object, where a
// program can end in order (close its window, write what is pending, exit with status 0).
#include <QObject>

class QSocketNotifier;

namespace juvui {

class StopSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; the previous ones come back when this object goes. One at a time.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // Whether a stop signal has arrived (and which one: 0 for none).
    int received() const { return received_; }

Q_SIGNALS:
    // Once per signal that arrives, in the event loop.
    void stop_requested(int signal_number);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
    int received_ = 0;
};

}  // namespace juvui
