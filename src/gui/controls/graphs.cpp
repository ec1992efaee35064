/*
 * Gives plots their common look and builds the axes they use. applyPlotLook() colours the canvas
 * and the axes it has at that moment, switches on panning and zooming and installs the right-click
 * menu; PlotWidget runs it from its constructor. The menu is not held in a member but found among
 * the plot's children by object name, so the click handler and viewMenu() agree on which one is
 * current. myAxisItems() swaps a rect's left and bottom axes for MyAxisItem and then repoints what
 * referred to the old ones.
 */
#include "gui/controls/graphs.h"

#include <QFontMetrics>
#include <QPointer>
#include <algorithm>

#include "gui/controls/view_box.h"

const PlotConfig& plotConfig() {
    // Built on the first call and constant from then on.
    static const PlotConfig config;
    return config;
}

void applyAxisLook(QCPAxis* axis) {
    if (!axis) return;
    const QColor fg = plotConfig().foreground;
    // Each pen is copied, recoloured and set back, so its width and style stay as they were.
    QPen pen = axis->basePen();
    pen.setColor(fg);
    axis->setBasePen(pen);
    pen = axis->tickPen();
    pen.setColor(fg);
    axis->setTickPen(pen);
    pen = axis->subTickPen();
    pen.setColor(fg);
    axis->setSubTickPen(pen);
    axis->setTickLabelColor(fg);
    axis->setLabelColor(fg);
}

void applyPlotLook(QCustomPlot* plot) {
    const PlotConfig& config = plotConfig();
    plot->setBackground(QBrush(config.background));
    if (config.antialias) {
        // Curves, bands, lines and texts. Axes and grid lines run along the pixel rows and
        // columns: smoothing would only blur them over two pixels (and cost the most of a
        // redraw), so they keep the toolkit's own sharp drawing.
        const QCP::AntialiasedElements sharp = QCP::aeAxes | QCP::aeGrid | QCP::aeSubGrid;
        plot->setAntialiasedElements(QCP::AntialiasedElements(QCP::aeAll) & ~sharp);
    } else {
        plot->setNotAntialiasedElements(QCP::aeAll);
    }
    // Added to the interactions already set, so a caller's own choices survive.
    plot->setInteractions(plot->interactions() | QCP::iRangeDrag | QCP::iRangeZoom);
    // Reaches only the axes present now; axes added later need applyAxisLook() themselves, as the
    // MyAxisItem constructor does.
    for (QCPAxisRect* rect : plot->axisRects()) {
        for (QCPAxis* axis : rect->axes()) applyAxisLook(axis);
    }
    installViewMenu(plot);
}

namespace {

// The menu of a plot is a child of the plot widget, found by its object name.
const char* const kMenuName = "juv_view_range_menu";

ViewRangeMenu* openViewMenu(QCustomPlot* plot, const QPoint& pos) {
    QCPAxisRect* rect = plot->axisRectAt(pos);
    // A click outside every axis rect opens nothing and leaves an open menu alone.
    if (!rect) return nullptr;
    if (auto* old = plot->findChild<ViewRangeMenu*>(kMenuName, Qt::FindDirectChildrenOnly)) {
        old->close();
        old->deleteLater();
        // Deletion waits for the event loop, so the old menu is still a child of the plot for a
        // while. Without its name, lookups find the new menu and not the dying one.
        old->setObjectName(QString());
    }
    auto* menu = new ViewRangeMenu(rect, plot);
    menu->setObjectName(kMenuName);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // popup() returns at once, so the caller gets the menu while it is open; closing it deletes
    // it.
    menu->popup(plot->mapToGlobal(pos));
    return menu;
}

}  // namespace

void installViewMenu(QCustomPlot* plot) {
    // The property marks a plot that is already connected. A second connection would open two
    // menus for each click.
    if (plot->property("juv_view_menu").toBool()) return;
    plot->setProperty("juv_view_menu", true);
    plot->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(plot, &QWidget::customContextMenuRequested, plot,
                     [plot](const QPoint& pos) { openViewMenu(plot, pos); });
}

PlotWidget::PlotWidget(QWidget* parent) : QCustomPlot(parent) {
    // The base constructor has already made the default axis rect, so its axes get the look too.
    applyPlotLook(this);
}

ViewRangeMenu* PlotWidget::viewMenu() const {
    return findChild<ViewRangeMenu*>(kMenuName, Qt::FindDirectChildrenOnly);
}

ViewRangeMenu* PlotWidget::showViewMenu(const QPoint& pos) {
    return openViewMenu(this, pos);
}

// ---------------------------------------------------------------------------------------------
// MyAxisItem

MyAxisItem::MyAxisItem(QCPAxisRect* rect, AxisType orientation, const MyAxisOptions& options)
    : QCPAxis(rect, orientation) {
    applyAxisLook(this);
    setSubTicks(false);
    setSignedTickLength(options.tickLength);
    if (options.tickSize) {
        QFont font = tickLabelFont();
        font.setPointSize(*options.tickSize);
        setTickFont(font);
        // The same number serves twice, as points for the font and as pixels for the gap: a size
        // of 12 gives a 12 pt font, 12 px from the ticks.
        setTickLabelPadding(*options.tickSize);
    }
    if (options.labelSize) {
        QFont font = labelFont();
        font.setPointSize(*options.labelSize);
        setLabelFont(font);
    }
    QPen gridPen(QColor(0, 0, 0));
    if (options.dotted) {
        gridPen.setStyle(Qt::DotLine);
    } else {
        QColor faint(0, 0, 0);
        faint.setAlphaF(0.15);
        gridPen.setColor(faint);
    }
    // Width 0 is a cosmetic pen: one pixel wide whatever the scaling.
    gridPen.setWidth(0);
    grid()->setPen(gridPen);
    // Every grid line in the same pen: no separate zero line.
    grid()->setZeroLinePen(Qt::NoPen);
    grid()->setSubGridVisible(false);
    grid()->setVisible(true);
    setTickLabels(options.showValues);
    if (!options.label.isEmpty()) setLabel(options.label);
}

QString MyAxisItem::orientationName() const {
    switch (axisType()) {
        case atLeft:
            return QStringLiteral("left");
        case atRight:
            return QStringLiteral("right");
        case atTop:
            return QStringLiteral("top");
        case atBottom:
            return QStringLiteral("bottom");
    }
    return QString();
}

void MyAxisItem::setTickFont(const QFont& font) {
    tickTextHeight_ = QFontMetrics(font).height();
    tickFont_ = font;
    setTickLabelFont(font);
}

// Turns one signed length into the toolkit's pair: -5 becomes 5 inward and 0 outward, 5 becomes 0
// inward and 5 outward.
void MyAxisItem::setSignedTickLength(int length) {
    tickLength_ = length;
    // The toolkit counts inward and outward lengths separately.
    setTickLength(std::max(0, -length), std::max(0, length));
}

QPen MyAxisItem::gridPen() const {
    return grid()->pen();
}

int MyAxisItem::calculateMargin() {
    int margin = QCPAxis::calculateMargin();
    // The extra room is added only when tick texts are drawn, so an axis built without values
    // takes no more space than the toolkit asks for.
    if (visible() && tickLabels() && !tickVectorLabels().isEmpty()) margin += 10;
    return margin;
}

QMap<QString, MyAxisItem*> myAxisItems(QCPAxisRect* rect, bool showValues, MyAxisOptions options) {
    // The separate argument overrides whatever options.showValues held.
    options.showValues = showValues;
    QCustomPlot* plot = rect->parentPlot();
    QMap<QString, MyAxisItem*> axes;
    const std::pair<QCPAxis::AxisType, const char*> kinds[] = {{QCPAxis::atLeft, "left"},
                                                               {QCPAxis::atBottom, "bottom"}};
    for (const auto& kind : kinds) {
        // Used only if the rect has no axis on this side; otherwise range and visibility carry
        // over from the one replaced.
        QCPRange range(0, 5);
        bool visible = true;
        if (QCPAxis* old = rect->axis(kind.first)) {
            range = old->range();
            visible = old->visible();
            // Removing deletes the old axis, so its range and visibility are read first. It has to
            // go before the new one is added, or it would remain the first axis of its side, the
            // one rect->axis() returns.
            rect->removeAxis(old);
        }
        auto* axis = new MyAxisItem(rect, kind.first, options);
        rect->addAxis(kind.first, axis);
        axis->setRange(range);
        axis->setVisible(visible);
        axes.insert(kind.second, axis);
    }
    MyAxisItem* bottom = axes.value("bottom");
    MyAxisItem* left = axes.value("left");
    // Panning and zooming were tied to the removed axes and must be pointed at the new ones.
    rect->setRangeDragAxes(bottom, left);
    rect->setRangeZoomAxes(bottom, left);
    if (plot && rect == plot->axisRect()) {
        // The toolkit clears its xAxis and yAxis shortcuts when the axis they name is removed.
        // They are refilled for the main rect only, and only when empty.
        if (!plot->xAxis) plot->xAxis = bottom;
        if (!plot->yAxis) plot->yAxis = left;
    }
    return axes;
}
