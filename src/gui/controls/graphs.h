#pragma once
// The program's plots: one look for every plot, the view-range menu, the axes with inward ticks
// and grid, and the band between two movable lines. Windows include this header to get the
// plotting toolkit, so every plot they build is drawn under the same configuration.
#include <QMap>
#include <QString>
#include <optional>

#include "gui/controls/graph_region.h"
#include "gui/controls/qcp.h"
#include "gui/controls/view_range_menu.h"

// The look every plot of the program shares.
struct PlotConfig {
    QColor background = Qt::white;  // "w"
    QColor foreground = Qt::black;  // "k"
    bool antialias = true;
};
// The process-wide configuration; fixed before the first plot is built.
const PlotConfig& plotConfig();

// Puts a plot canvas under the program's configuration: background, axis colours of all its
// axes, antialiasing, mouse pan and zoom, and the view-range menu on right-click. QCustomPlot
// has no corner auto-range button and no export or options menu entries, so nothing of those
// can appear.
void applyPlotLook(QCustomPlot* plot);
// Colours one axis (line, ticks, texts, label) in the foreground colour.
void applyAxisLook(QCPAxis* axis);
// Right-click on an axis rect of the plot opens a `ViewRangeMenu` for that rect.
void installViewMenu(QCustomPlot* plot);

// A plot canvas created under the program's configuration. Every plot widget of the program is
// one of these (or a QCustomPlot passed through applyPlotLook).
class PlotWidget : public QCustomPlot {
    Q_OBJECT
public:
    explicit PlotWidget(QWidget* parent = nullptr);
    // The view menu opened last (null when none is open).
    ViewRangeMenu* viewMenu() const;
    // Opens the view menu of the axis rect at `pos` (widget coordinates); null outside a rect.
    ViewRangeMenu* showViewMenu(const QPoint& pos);
};

struct MyAxisOptions {
    std::optional<int> tickSize;   // tick-label font size in points, and gap to the ticks in px
    std::optional<int> labelSize;  // axis label font size in points
    bool dotted = false;           // dotted black grid instead of faint solid black
    int tickLength = -5;           // negative: into the plot area
    bool showValues = true;        // draw the tick numbers
    QString label;
};

// An axis with ticks of one length for every level, a grid that is always on, and 10 px more
// room for its tick texts than the toolkit would reserve.
class MyAxisItem : public QCPAxis {
    Q_OBJECT
public:
    MyAxisItem(QCPAxisRect* rect, AxisType orientation, const MyAxisOptions& options = {});
    // "left", "right", "top" or "bottom"
    QString orientationName() const;
    // Stores the tick font and takes its line height as the tick text height.
    void setTickFont(const QFont& font);
    std::optional<QFont> tickFont() const { return tickFont_; }
    int tickTextHeight() const { return tickTextHeight_; }
    int signedTickLength() const { return tickLength_; }
    void setSignedTickLength(int length);
    QPen gridPen() const;

protected:
    int calculateMargin() override;

private:
    std::optional<QFont> tickFont_;
    int tickTextHeight_ = 0;
    int tickLength_ = -5;
};

// Replaces the left and bottom axes of `rect` by `MyAxisItem`s built with `options`; tick values
// are drawn only with `showValues`. Build the axes before adding curves to the rect.
QMap<QString, MyAxisItem*> myAxisItems(QCPAxisRect* rect, bool showValues = false,
                                       MyAxisOptions options = {});
