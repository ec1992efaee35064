// Logs the driver's temperature on a LoggerGraph: "TEC,TEMP" is asked every 250 ms and appended
// with the time of the reply. Start the simulator first (kpx-sim listens on 127.0.0.1:7802).
//
//   logger_graph_example [address] [--seconds N] [--save picture.png]
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>

#include "core/link/juvdevice.h"
#include "gui/controls/logger_plots.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString address = QStringLiteral("127.0.0.1:7802");
    double seconds = 0;  // 0: run until the window closes
    QString picture;     // saved when the program ends
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds") && i + 1 < args.size()) {
            seconds = args[++i].toDouble();
        } else if (args[i] == QLatin1String("--save") && i + 1 < args.size()) {
            picture = args[++i];
        } else {
            address = args[i];
        }
    }

    std::unique_ptr<JUVDevice> dev;
    try {
        dev = std::make_unique<JUVDevice>(address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot open %s: %s\n", qPrintable(address), e.what());
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("TEC temperature - ") + address);
    auto* layout = new QVBoxLayout(&window);
    auto* canvas = new PlotWidget(&window);
    canvas->plotLayout()->clear();
    LoggerGraphOptions options;
    options.ylabel = QStringLiteral("Temperature (C)");
    options.legend = QPointF(10, -10);
    auto* graph = new LoggerGraph(canvas, canvas->plotLayout(), options);
    LoggerPlotOptions curve;
    curve.name = QStringLiteral("TEC,TEMP");
    curve.backlog = 600;  // the last ten minutes
    LoggerPlot* temperature = graph->addPlot(curve);
    auto* status = new QLabel(&window);
    layout->addWidget(canvas, 1);
    layout->addWidget(status);
    window.resize(800, 450);
    window.show();

    int polls = 0, failures = 0;
    QTimer poll;
    poll.setInterval(250);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        ++polls;
        try {
            const QString reply = dev->ask(QStringLiteral("TEC,TEMP")).text();
            temperature->append(reply);
            status->setText(QStringLiteral("TEC,TEMP: ") + reply);
        } catch (const std::exception& e) {
            // Keep polling: the driver may come back.
            ++failures;
            status->setText(QStringLiteral("Failed: ") + QString::fromUtf8(e.what()));
        }
    });
    poll.start();
    if (seconds > 0) QTimer::singleShot(int(seconds * 1000), &app, &QApplication::quit);
    const int rc = app.exec();
    if (!picture.isEmpty()) window.grab().save(picture);
    std::printf("%d polls, %d failures, %d points held\n", polls, failures,
                int(temperature->xData().size()));
    return rc;
}
