// The window's plots and data log as the operator meets them, against the simulated driver:
// lines that break where reports stopped, "Save image…" and "Save data…" from a plot's context
// menu, the data-logging controls that remember their choices, and samples that cannot be
// written when the window closes.
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <functional>
#include <optional>

#include "app_fixture.h"
#include "gui/controls/graphs.h"
#include "gui/controls/plot_export.h"
#include "kpx_app/kpx_graphs.h"

using juvui::testing::FileDialogScript;

namespace {

QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QList<QByteArray> csv_lines(const QString& path) {
    QList<QByteArray> lines = read(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QByteArray& line : lines) {
        EXPECT_TRUE(line.endsWith('\r')) << line.toStdString();
        line.chop(1);
    }
    return lines;
}

// Right-clicks the middle of the plot area and returns its menu's entry with that text.
QAction* menu_entry(PlotWidget* canvas, QCPAxisRect* area, const QString& text) {
    const QPoint inside = area->rect().center();
    QTest::mouseClick(canvas, Qt::RightButton, Qt::NoModifier, inside);
    // Some platforms send the context menu on press rather than click; ask for it directly
    // when none opened.
    ViewRangeMenu* menu = canvas->viewMenu();
    if (!menu) menu = canvas->showViewMenu(inside);
    if (!menu) return nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

// The points of a curve, in order.
QVector<double> values(const QCPGraph* curve) {
    QVector<double> out;
    for (auto it = curve->data()->constBegin(); it != curve->data()->constEnd(); ++it)
        out << it->value;
    return out;
}

}  // namespace

TEST(SeriesGaps, LinesBreakOnlyWhereReportsStopped) {
    const struct {
        const char* name;
        QVector<double> t;
        int breaks_before;  // index of the sample after the one gap, -1: none
    } cases[] = {
        {"steady reports", {0, 0.3, 0.6, 0.9, 1.2}, -1},
        {"an 8 s outage", {0, 0.3, 0.6, 8.6, 8.9, 9.2}, 3},
        {"1.5 s late, not a gap", {0, 0.3, 1.8, 2.1, 2.4}, -1},
        {"slow link: 1.2 s steps, a 3 s step is no gap", {0, 1.2, 2.4, 5.4, 6.6}, -1},
        {"slow link: a 6 s step is", {0, 1.2, 2.4, 8.4, 9.6}, 3},
        {"single sample", {5}, -1},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVector<double> current, signal;
        for (int i = 0; i < c.t.size(); ++i) {
            current << 100 + i;
            signal << 0.1 * i;
        }
        const GappedSeries shown = break_at_gaps(c.t, current, signal);
        const int extra = c.breaks_before < 0 ? 0 : 1;
        ASSERT_EQ(shown.t.size(), c.t.size() + extra);
        for (int i = 0, j = 0; i < shown.t.size(); ++i) {
            if (i == c.breaks_before) {
                EXPECT_TRUE(std::isnan(shown.current[i]) && std::isnan(shown.signal[i]));
                EXPECT_GT(shown.t[i], c.t[i - 1]);
                EXPECT_LT(shown.t[i], c.t[i]);
                continue;
            }
            EXPECT_EQ(shown.t[i], c.t[j]);
            EXPECT_EQ(shown.current[i], current[j]);
            EXPECT_EQ(shown.signal[i], signal[j]);
            ++j;
        }
    }
}

// The time series drew straight lines across outages of the link: the driver stops answering
// for a while during a lock, and the window's curves must break there.
TEST_F(AppFixture, OutageOfTheLinkBreaksTheTimeSeries) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->graphs->pd_time_series->dataCount() >= 3; }));

    driver->set_fault(sim::Fault::Stall);
    ASSERT_TRUE(wait_for([&] { return !app->link_ok(); }, 20000));
    QTest::qWait(2500);  // the outage must outlast the longest step a live link makes
    driver->clear_faults();
    ASSERT_TRUE(wait_for([&] { return app->link_ok(); }, 20000));
    const int after = app->log.size();
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= after + 2; }, 20000));

    const auto shown = values(app->graphs->pd_time_series);
    const auto currents = values(app->graphs->current_time_series);
    const int gaps = std::count_if(shown.begin(), shown.end(), [](double v) { return std::isnan(v); });
    EXPECT_EQ(gaps, 1) << "one break, at the outage";
    EXPECT_EQ(std::count_if(currents.begin(), currents.end(), [](double v) { return std::isnan(v); }),
              1);
    EXPECT_EQ(shown.size(), app->log.size() + 1);
}

// "Save data…" writes what each canvas shows: the scan against the ramp, the time series with
// the samples' local times in ISO 8601.
TEST_F(AppFixture, SaveDataFromThePlotsContextMenu) {
    open();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= 3; }));
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));

    const QString series_path = tmp.filePath("series.csv");
    {
        FileDialogScript dialog(series_path);
        QAction* save = menu_entry(app->graphs->series_widget, app->graphs->current_plot,
                                   QStringLiteral("Save data…"));
        ASSERT_NE(save, nullptr);
        const auto held = app->log.sample_values;  // the data as the action finds it
        const double t0 = *app->t0();
        save->trigger();
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_EQ(dialog.records[0].filter, "CSV files (*.csv)");

        const auto lines = csv_lines(series_path);
        static const QRegularExpression iso(
            QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z)$)"));
        ASSERT_GE(lines.size(), 4);
        EXPECT_EQ(lines[0], "time,signal,current");
        ASSERT_GE(lines.size() - 1, held[0].size());
        for (int i = 0; i < held[0].size(); ++i) {
            const QList<QByteArray> fields = lines[i + 1].split(',');
            ASSERT_EQ(fields.size(), 3);
            const QDateTime when = QDateTime::fromString(QString::fromLatin1(fields[0]),
                                                         Qt::ISODateWithMs);
            ASSERT_TRUE(when.isValid()) << fields[0].toStdString();
            EXPECT_TRUE(iso.match(QString::fromLatin1(fields[0])).hasMatch())
                << "local time with its offset from UTC: " << fields[0].toStdString();
            EXPECT_NEAR(when.toMSecsSinceEpoch() / 1000.0, t0 + held[0][i], 0.001);
            EXPECT_EQ(fields[1].toDouble(), held[2][i]);
            EXPECT_EQ(fields[2].toDouble(), held[1][i]);
        }
    }

    const QString scan_path = tmp.filePath("scan");  // no extension: the filter's is added
    FileDialogScript dialog(scan_path, QStringLiteral("CSV files (*.csv)"));
    QAction* save =
        menu_entry(app->graphs->scan_widget, app->graphs->scan_plot, QStringLiteral("Save data…"));
    ASSERT_NE(save, nullptr);
    const int points = app->graphs->ramp_plot->dataCount();
    save->trigger();
    const auto lines = csv_lines(scan_path + ".csv");
    ASSERT_GT(points, 0);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], "ramp,signal");
    EXPECT_TRUE(lines[1].startsWith("0,"));
    EXPECT_EQ(lines[2].split(',')[0].toDouble(), 1.0 / points);
}

TEST_F(AppFixture, SaveImageAsPngSvgOrPdf) {
    open();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    const struct {
        const char* name;
        const char* filter;
        const char* written;
        QByteArray starts;
    } cases[] = {
        {"scan.png", "PNG image (*.png)", "scan.png", "\x89PNG"},
        {"scan.svg", "PNG image (*.png)", "scan.svg", "<?xml"},
        {"scan", "PDF document (*.pdf)", "scan.pdf", "%PDF"},
        {"scan.jpg", "SVG image (*.svg)", "scan.jpg.svg", "<?xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileDialogScript dialog(tmp.filePath(c.name), QString::fromLatin1(c.filter));
        QAction* save = menu_entry(app->graphs->scan_widget, app->graphs->scan_plot,
                                   QStringLiteral("Save image…"));
        ASSERT_NE(save, nullptr);
        save->trigger();
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_EQ(dialog.records[0].filter,
                  "PNG image (*.png);;SVG image (*.svg);;PDF document (*.pdf)");
        const QByteArray bytes = read(tmp.filePath(c.written));
        EXPECT_TRUE(bytes.startsWith(c.starts)) << bytes.left(16).toStdString();
        EXPECT_GT(bytes.size(), 500);
    }
    EXPECT_TRUE(read(tmp.filePath("scan.svg")).contains("<svg"));
    EXPECT_TRUE(boxes.records.isEmpty());

    // A file that cannot be written ends in an error box naming it.
    FileDialogScript dialog(tmp.filePath("missing/scan.png"));
    menu_entry(app->graphs->scan_widget, app->graphs->scan_plot, QStringLiteral("Save image…"))
        ->trigger();
    ASSERT_EQ(boxes.records.size(), 1);
    EXPECT_TRUE(boxes.records[0].text.contains("missing/scan.png"));
}

// The location and split interval are kept for the next session, and the group shows where the
// samples go.
TEST_F(AppFixture, DataLoggingControlsRememberAndShowTheLocation) {
    const QString chosen = tmp.filePath("run.csv");
    QSettings().setValue("datalog_interval", "4 hours");
    open();
    EXPECT_EQ(app->log_interval->currentText(), "4 hours");
    EXPECT_TRUE(app->log_location->toolTip().endsWith("/datalog/")) << "the default folder";

    app->log_interval->setCurrentText("12 hours");
    {
        FileDialogScript dialog(chosen);
        QTest::mouseClick(app->btn_log_location, Qt::LeftButton);
        ASSERT_EQ(dialog.records.size(), 1);
        EXPECT_EQ(dialog.records[0].filter, "CSV files (*.csv)");
    }
    EXPECT_EQ(app->log_location->toolTip(), tmp.filePath("run.0.csv"));

    // The next session starts where this one left off.
    app.reset();
    open();
    EXPECT_EQ(app->log.filename_prefix, tmp.filePath("run"));
    EXPECT_EQ(app->log_interval->currentText(), "12 hours");
    EXPECT_EQ(app->log_location->toolTip(), tmp.filePath("run.0.csv"));

    // Samples from the driver reach the file with its own digits.
    app->log_enabled->click();
    EXPECT_EQ(app->log.interval_seconds, 43200);
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= 3; }));
    app->log_enabled->click();  // writes what is held back
    const auto lines = csv_lines(tmp.filePath("run.0.csv"));
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], "time,current,signal");
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(',');
        ASSERT_EQ(fields.size(), 3);
        EXPECT_LE(fields[2].size(), 8) << "the signal of a driver's 3-decimal voltage: "
                                       << lines[i].toStdString();
    }
}

// Samples held back when the window closes used to be dropped with exit status 0 when the file
// could not be written: the operator is told how many, and the program reports the loss.
TEST_F(AppFixture, SamplesThatCannotBeWrittenAtCloseAreReported) {
    open();
    QDir(tmp.path()).mkdir("gone");
    app->log.choose_location(tmp.filePath("gone/data.csv"));
    app->log_enabled->click();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->log.backlog_counter >= 3; }));
    ASSERT_TRUE(QDir(tmp.filePath("gone")).removeRecursively());  // the location vanishes
    boxes.records.clear();

    QSignalSpy lost(app.get(), &KPXApp::samples_lost);
    app->close();
    ASSERT_EQ(lost.count(), 1);
    const int count = lost.at(0).at(0).toInt();
    EXPECT_GE(count, 3);
    ASSERT_FALSE(boxes.records.isEmpty());
    const auto& box = boxes.records.back();
    EXPECT_EQ(box.title, "Data log");
    EXPECT_TRUE(box.text.contains(QStringLiteral("%1 samples could not be written").arg(count)))
        << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("gone/data.0.csv")) << box.text.toStdString();
}

// A minimised or hidden window draws nothing, yet takes and logs every sample; shown again, it
// draws once with the latest data.
TEST_F(AppFixture, HiddenWindowLogsEverySampleAndDrawsTheLatestWhenShown) {
    open();
    app->log.choose_location(tmp.filePath("hidden.csv"));
    app->log_enabled->click();
    power_on();
    QTest::mouseClick(app->btn_lock, Qt::LeftButton);
    settle();
    ASSERT_TRUE(wait_for([&] { return app->log.size() >= 2; }));
    WindowCanvas* canvases[] = {app->graphs->scan_widget, app->graphs->series_widget};
    const auto drawn = [&] { return canvases[0]->replots() + canvases[1]->replots(); };

    const struct {
        const char* name;
        std::function<void()> conceal;
    } ways[] = {{"minimised", [&] { app->showMinimized(); }}, {"hidden", [&] { app->hide(); }}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        way.conceal();
        QTest::qWait(50);  // a redraw queued before still runs
        const int drawn_before = drawn();
        const int samples_before = app->log.size();
        QSignalSpy reports(app.get(), &KPXApp::report_shown);
        ASSERT_TRUE(wait_for([&] { return reports.count() >= 6; }));
        EXPECT_EQ(drawn(), drawn_before) << "no redraw while it cannot be seen";
        EXPECT_TRUE(canvases[1]->stale());
        EXPECT_EQ(app->log.size(), std::min(300, samples_before + reports.count()))
            << "every report a sample";
        EXPECT_EQ(app->graphs->pd_time_series->dataCount(), app->log.size());

        // What the first redraw shows: the latest sample taken, within the time axis.
        std::optional<bool> latest_shown;
        auto c = QObject::connect(canvases[1], &QCustomPlot::afterReplot, [&] {
            const double latest = app->sample_values()[0].last();
            const auto curve = app->graphs->pd_time_series->data();
            latest_shown = (curve->constEnd() - 1)->key == latest &&
                           app->graphs->pd_plot->axis(QCPAxis::atBottom)->range().contains(latest);
        });
        app->showNormal();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        ASSERT_TRUE(wait_for([&] { return latest_shown.has_value(); }));
        QObject::disconnect(c);
        EXPECT_TRUE(*latest_shown);
        EXPECT_FALSE(canvases[1]->stale());
    }

    app->log_enabled->click();  // writes what is held back
    const auto lines = csv_lines(tmp.filePath("hidden.0.csv"));
    EXPECT_GE(lines.size() - 1, app->log.size()) << "every sample in the file";
}
