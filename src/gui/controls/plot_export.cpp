/*
 * Turns a canvas into bytes in memory, either a rendered picture or CSV text, and then writes them
 * to disk in one step, so a failure while drawing or collecting data leaves an existing file as it
 * was. The data comes from the function stored on the canvas when one is set, and otherwise from
 * its visible graphs. The dialog variants only settle the path and then call the plain savers,
 * whose exceptions pass through to the caller.
 */
#include "gui/controls/plot_export.h"

#include <QBuffer>
#include <QFileInfo>
#include <QLocale>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <stdexcept>

#include "gui/controls/qcp.h"
#include "gui/toolkit/juvui.h"

namespace {

// The canvas's own data source, kept as a child object so that it goes with the canvas.
class DataSourceHolder : public QObject {
public:
    DataSourceHolder(QObject* parent, PlotDataSource source)
        : QObject(parent), source(std::move(source)) {
        // holder_of looks the object up by this name, so both literals must stay equal.
        setObjectName(QStringLiteral("juv_plot_data_source"));
    }
    PlotDataSource source;
};

DataSourceHolder* holder_of(QCustomPlot* plot) {
    return plot->findChild<DataSourceHolder*>(QStringLiteral("juv_plot_data_source"),
                                              Qt::FindDirectChildrenOnly);
}

// A missing axis and an empty label both give the fallback, so a header field is never blank.
QString axis_name(const QCPAxis* axis, const QString& fallback) {
    return axis && !axis->label().isEmpty() ? axis->label() : fallback;
}

// The finite points of a curve, in key order.
QVector<QPair<double, double>> finite_points(const QCPGraph* graph) {
    QVector<QPair<double, double>> points;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        if (qIsFinite(it->key) && qIsFinite(it->value)) points.append({it->key, it->value});
    return points;
}

CsvTable curves_table(QCustomPlot* plot) {
    QVector<const QCPGraph*> graphs;
    QVector<QVector<QPair<double, double>>> points;
    for (int i = 0; i < plot->graphCount(); ++i) {
        const QCPGraph* graph = plot->graph(i);
        // Hidden curves are left out of the export. Entries of graphs and points are added
        // together, so one index fits both.
        if (!graph->visible()) continue;
        graphs.append(graph);
        points.append(finite_points(graph));
    }
    CsvTable table;
    // Everything below reads points[0], which needs at least one visible curve.
    if (graphs.isEmpty()) return table;
    const auto value_name = [](const QCPGraph* g) {
        return g->name().isEmpty() ? axis_name(g->valueAxis(), QStringLiteral("y")) : g->name();
    };

    // Keys count as shared only when every curve has the same number of finite points and exactly
    // equal keys, without tolerance. A single non-finite value in one curve is therefore enough to
    // switch to column pairs. The size test comes first because it keeps points[0][r] within
    // range.
    bool shared_keys = true;
    for (const auto& curve : points) {
        shared_keys = shared_keys && curve.size() == points[0].size();
        for (int r = 0; shared_keys && r < curve.size(); ++r)
            shared_keys = curve[r].first == points[0][r].first;
    }
    if (shared_keys) {
        table.header << axis_name(graphs[0]->keyAxis(), QStringLiteral("x"));
        for (const QCPGraph* g : graphs) table.header << value_name(g);
        for (int r = 0; r < points[0].size(); ++r) {
            QStringList row{csv_number(points[0][r].first)};
            for (const auto& curve : points) row << csv_number(curve[r].second);
            table.rows.append(row);
        }
        return table;
    }
    // Curves on keys of their own: a column pair each, shorter curves padded with empty fields.
    int longest = 0;
    for (int c = 0; c < graphs.size(); ++c) {
        table.header << axis_name(graphs[c]->keyAxis(), QStringLiteral("x")) << value_name(graphs[c]);
        longest = std::max(longest, int(points[c].size()));
    }
    // With keys 1, 2, 3 in one curve and 1, 2 in the other, longest is 3 and the third row ends in
    // two empty fields, which keeps later columns aligned.
    for (int r = 0; r < longest; ++r) {
        QStringList row;
        for (const auto& curve : points) {
            if (r < curve.size())
                row << csv_number(curve[r].first) << csv_number(curve[r].second);
            else
                row << QString() << QString();
        }
        table.rows.append(row);
    }
    return table;
}

void write_whole(const QString& path, const QByteArray& bytes) {
    // QSaveFile writes to a temporary file and replaces the target only in commit(). When an
    // earlier step fails, the exception leaves before the commit and the old file stays.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

// Paints the canvas at its size onto a vector device.
void paint_vectorized(QCustomPlot* plot, QPaintDevice* device, int width, int height) {
    QCPPainter painter;
    if (!painter.begin(device)) throw std::runtime_error("Cannot paint the plot");
    painter.setMode(QCPPainter::pmVectorized);
    // setMode switches on one flag at a time, so this adds to the vectorized mode and does not
    // replace it.
    painter.setMode(QCPPainter::pmNoCaching);
    plot->toPainter(&painter, width, height);
    painter.end();
}

QByteArray render(QCustomPlot* plot, const QString& suffix) {
    const int width = plot->width();
    const int height = plot->height();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    if (suffix == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setOutputDevice(&buffer);
        svg.setSize(QSize(width, height));
        svg.setViewBox(QRect(0, 0, width, height));
        svg.setTitle(plot->window()->windowTitle());
        paint_vectorized(plot, &svg, width, height);
    } else if (suffix == QLatin1String("pdf")) {
        // One point per pixel: the page is the canvas's size.
        QPdfWriter pdf(&buffer);
        // A point is 1/72 inch, so at 72 dpi an 800 by 600 canvas fills a page of 800 by 600
        // points. ExactMatch keeps Qt from swapping in a standard paper size that is nearly the
        // same.
        pdf.setResolution(72);
        pdf.setPageSize(QPageSize(QSize(width, height), QString(), QPageSize::ExactMatch));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        pdf.setCreator(QCoreApplication::applicationName());
        paint_vectorized(plot, &pdf, width, height);
    } else {
        if (!plot->toPixmap(width, height).save(&buffer, "PNG"))
            throw std::runtime_error("Cannot render the plot as PNG");
    }
    return buffer.data();
}

bool is_image_suffix(const QString& suffix) {
    return suffix == QLatin1String("png") || suffix == QLatin1String("svg") ||
           suffix == QLatin1String("pdf");
}

// The path with the chosen filter's extension (".png" from "PNG image (*.png)") when it has no
// extension of its own, or, for a picture, not one of the three.
QString with_extension(const QString& path, const QString& filter, bool image) {
    // For a picture, "run.v2" has the foreign suffix "v2" and becomes "run.v2.png" under the PNG
    // filter; for data the same name is kept unchanged.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (!suffix.isEmpty() && (!image || is_image_suffix(suffix))) return path;
    const int star = filter.indexOf(QLatin1String("*."));
    if (star < 0) return image ? path + QStringLiteral(".png") : path;
    return path + filter.mid(star + 1).section(QLatin1Char(')'), 0, 0).section(QLatin1Char(' '), 0, 0);
}

}  // namespace

QString csv_number(double value) {
    // QString::number ignores the user's locale, so the decimal mark is a point and cannot clash
    // with the comma between fields.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray csv_text(const CsvTable& table) {
    QByteArray text;
    if (!table.header.isEmpty()) text += table.header.join(QLatin1Char(',')).toUtf8() + "\r\n";
    for (const QStringList& row : table.rows) text += row.join(QLatin1Char(',')).toUtf8() + "\r\n";
    return text;
}

void setPlotDataSource(QCustomPlot* plot, PlotDataSource source) {
    // The old holder goes first, so a canvas has at most one. The source runs anew on each
    // plotData call, so whatever it captures by reference must live as long as it is set.
    delete holder_of(plot);
    if (source) new DataSourceHolder(plot, std::move(source));
}

CsvTable plotData(QCustomPlot* plot) {
    if (DataSourceHolder* holder = holder_of(plot)) return holder->source();
    return curves_table(plot);
}

void savePlotImage(QCustomPlot* plot, const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    // An unknown suffix selects PNG content, while the path is used exactly as given.
    write_whole(path, render(plot, is_image_suffix(suffix) ? suffix : QStringLiteral("png")));
}

void savePlotData(QCustomPlot* plot, const QString& path) {
    write_whole(path, csv_text(plotData(plot)));
}

std::optional<QString> savePlotImageAs(QCustomPlot* plot) {
    const auto chosen = file_dialog_with_filter(plot->window(), QStringLiteral("Save image"),
                                                PLOT_IMAGE_FILTER, false);
    if (!chosen) return std::nullopt;
    const QString path = with_extension(chosen->first, chosen->second, true);
    savePlotImage(plot, path);
    return path;
}

std::optional<QString> savePlotDataAs(QCustomPlot* plot) {
    const auto chosen = file_dialog_with_filter(plot->window(), QStringLiteral("Save data"),
                                                PLOT_DATA_FILTER, false);
    if (!chosen) return std::nullopt;
    const QString path = with_extension(chosen->first, PLOT_DATA_FILTER, false);
    // The table is built only after the dialog has closed, so it holds the data as it stands then.
    savePlotData(plot, path);
    return path;
}
