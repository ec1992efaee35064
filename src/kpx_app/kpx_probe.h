#pragma once
// Measurements of the running program for the fault and soak suites, switched on from the
// environment (nothing of it exists otherwise):
//   KPX_PROBE=FILE          appends one line per event to FILE, times in seconds since the epoch:
//                             T start PID
//                             T images ICON WxH LOGO WxH  the window icon's and the
//                                             logo's files and sizes (0x0: not loaded)
//                             T gap MS CPU WAIT BUSY  every second: the longest gap
//                                             between two ticks of a 10 ms GUI-thread timer
//                                             in that second, the GUI thread's CPU time in it,
//                                             its time waiting for a core in it (-1: unknown),
//                                             and the most CPU time it spent between any two
//                                             ticks of that second (ms)
//                             T report        a poll cycle's report has been shown
//                             T log N P       every second: samples meant for the data log so
//                                             far (N), of which P are not written yet
//                             T box TITLE     a message box, answered Yes/OK at once
//                             T end N P       the program ends (after the window's shutdown)
//   KPX_PROBE_DATALOG=PATH  data logging on from the start, to PATH as if chosen in the dialog
// With KPX_PROBE set, message boxes are answered at once, so the program runs unattended.
#include <QElapsedTimer>
#include <QFile>
#include <QObject>

class KPXApp;
class QTimer;

class KPXProbe : public QObject {
    Q_OBJECT
public:
    // Attaches a probe to the window when KPX_PROBE is set; returns it (owned by the window).
    static KPXProbe* attach_from_environment(KPXApp* app);

    KPXProbe(KPXApp* app, const QString& file, const QString& datalog_path);

private:
    void tick();
    void each_second();
    void finish();
    void write_line(const QString& text);
    QString images_line() const;
    int pending() const;  // samples taken for the data log and not written

    KPXApp* app_;
    QFile file_;
    QTimer* heartbeat_ = nullptr;
    QTimer* second_ = nullptr;
    QElapsedTimer since_tick_;
    qint64 gap_in_second_ms_ = 0;
    qint64 gap_cpu_ms_ = 0;   // the GUI thread's CPU time within that gap
    qint64 cpu_at_tick_ = 0;  // the GUI thread's CPU time at the last tick
    qint64 gap_wait_ms_ = 0;  // the GUI thread's time waiting for a core within that gap
    qint64 wait_at_tick_ = 0;
    qint64 busy_in_second_ms_ = 0;  // most CPU time between two ticks in the second
    bool finished_ = false;
};
