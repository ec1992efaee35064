#pragma once
// Saving a plot canvas: a picture of it (PNG, SVG or PDF, by the file's extension) and the data
// it shows as CSV. A canvas may name its own data (a table of its own columns); otherwise its
// data is every curve's points, one key column and one column per curve when the curves share
// their keys, else a column pair per curve.
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <optional>

class QCustomPlot;

struct CsvTable {
    QStringList header;
    QVector<QStringList> rows;
};

// The file dialog's filters for pictures, and for data.
inline const QString PLOT_IMAGE_FILTER =
    QStringLiteral("PNG image (*.png);;SVG image (*.svg);;PDF document (*.pdf)");
inline const QString PLOT_DATA_FILTER = QStringLiteral("CSV files (*.csv)");

// The shortest decimal text that reads back as the same double ("0.1", "12.5", "3").
QString csv_number(double value);
// Rows with CR LF line ends; fields are numbers and plain names, so none is quoted.
QByteArray csv_text(const CsvTable& table);

using PlotDataSource = std::function<CsvTable()>;
// Gives the canvas its own data for "Save data..."; an empty function restores the default.
void setPlotDataSource(QCustomPlot* plot, PlotDataSource source);
// The canvas's data: its own source's table, or every curve's points.
CsvTable plotData(QCustomPlot* plot);

// Writes the picture (format from the extension, ".png" when it has none of the three) or the
// data, completely or not at all. Throws std::runtime_error naming the file on failure.
void savePlotImage(QCustomPlot* plot, const QString& path);
void savePlotData(QCustomPlot* plot, const QString& path);

// The same through the file dialog ("Save image" / "Save data"); a name without an extension
// takes the chosen filter's. The file written, or nothing when the operator cancelled.
std::optional<QString> savePlotImageAs(QCustomPlot* plot);
std::optional<QString> savePlotDataAs(QCustomPlot* plot);
