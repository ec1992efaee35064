/*
 * Shows a value range on a plot as a filled band with two boundary lines and lets the mouse drag
 * it. The state is bounds_, kept in the order given or dragged; place() copies it into the plot
 * items and asks for a redraw, and region() returns it sorted. An event filter on the plot widget
 * turns a left press into a drag kind through hitTest(), moves into new bounds, and the release
 * into the finishing signal. The items belong to the plot while the region object belongs to the
 * axis rect, so either may go first, and the destructor checks what is left.
 */
#include "gui/controls/graph_region.h"

#include <QMouseEvent>
#include <algorithm>
#include <cmath>
#include <utility>

// The band's area. Drawn first over a known backdrop, it fills with the colour its own fill
// gives over that backdrop; its brush stays what it was given.
class RegionBand : public QCPItemRect {
public:
    using QCPItemRect::QCPItemRect;
    // Empty means ordinary drawing with the blend the brush asks for.
    std::optional<QColor> backdrop;

protected:
    void draw(QCPPainter* painter) override {
        // A gradient, a texture or no brush has no single colour to mix with the backdrop, so
        // those are drawn as they are.
        if (!backdrop || mBrush.style() != Qt::SolidPattern) {
            QCPItemRect::draw(painter);
            return;
        }
        // The usual source-over mix, worked out once per draw. The default brush (0, 0, 255, alpha
        // 50) over white gives 0 * 50/255 + 255 * 205/255 = 205 for red and green and 255 for
        // blue: an opaque (205, 205, 255).
        const QColor fill = mBrush.color();
        const double a = fill.alphaF();
        auto over = [a](int front, int back) { return qRound(front * a + back * (1 - a)); };
        const QBrush own = std::exchange(
            mBrush,
            QBrush(QColor(over(fill.red(), backdrop->red()), over(fill.green(), backdrop->green()),
                          over(fill.blue(), backdrop->blue()))));
        QCPItemRect::draw(painter);
        // Put the given brush back, or the next draw would take the mixed opaque colour as its
        // input and the translucent fill would be lost.
        mBrush = own;
    }
};

namespace {

// Pixels around a boundary line that still grab it.
constexpr double kGrabDistance = 5.0;

// Ties an item position to both the axes and the axis rect, because each of its two coordinates is
// read in a different system: plot coordinates need the axes, ratios need the rect.
void setupPosition(QCPItemPosition* position, QCPAxisRect* rect, bool horizontal) {
    position->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    position->setAxisRect(rect);
    // Along the bounded axis in plot coordinates, across it as a fraction of the area.
    if (horizontal) {
        position->setTypeX(QCPItemPosition::ptAxisRectRatio);
        position->setTypeY(QCPItemPosition::ptPlotCoords);
    } else {
        position->setTypeX(QCPItemPosition::ptPlotCoords);
        position->setTypeY(QCPItemPosition::ptAxisRectRatio);
    }
}

}  // namespace

// The region becomes a child of the rect and is deleted with it. The band and both lines must
// exist before place(), which writes into all of them.
GraphRegion::GraphRegion(QCPAxisRect* rect, const GraphRegionOptions& options)
    : QObject(rect), rect_(rect), plot_(rect->parentPlot()) {
    horizontal_ = options.horizontal;
    lineMove_ = options.lineMove;
    movable_ = options.movable;
    bounds_[0] = options.values.first;
    bounds_[1] = options.values.second;

    band_ = new RegionBand(plot_);
    band_->setClipAxisRect(rect);
    band_->setPen(Qt::NoPen);
    band_->setBrush(options.brush);
    band_->setSelectable(false);
    setupPosition(band_->topLeft, rect, horizontal_);
    setupPosition(band_->bottomRight, rect, horizontal_);
    for (auto& line : lines_) {
        line = new QCPItemStraightLine(plot_);
        line->setClipAxisRect(rect);
        line->setSelectable(false);
        setupPosition(line->point1, rect, horizontal_);
        setupPosition(line->point2, rect, horizontal_);
        if (options.pen) line->setPen(*options.pen);
    }
    place();
    // The plot widget's mouse events reach the band before the toolkit's range drag.
    plot_->installEventFilter(this);
}

GraphRegion::~GraphRegion() {
    // plot_ is a guarded pointer and reads null once the plot widget is gone, and its items with
    // it.
    if (plot_) {
        plot_->removeEventFilter(this);
        // Items belong to the plot; a band removed from it takes its lines along.
        // Only what is still there: the plot may have cleared its items already.
        if (plot_->hasItem(band_)) plot_->removeItem(band_);
        for (auto* line : lines_)
            if (plot_->hasItem(line)) plot_->removeItem(line);
    }
}

// Dragging one line past the other leaves bounds_ crossed; bounds of 7 and 3 are still reported as
// (3, 7).
QPair<double, double> GraphRegion::region() const {
    return {std::min(bounds_[0], bounds_[1]), std::max(bounds_[0], bounds_[1])};
}

void GraphRegion::setRegion(double a, double b) {
    // Compared in stored order, so passing the same pair swapped counts as a change and emits both
    // signals.
    if (a == bounds_[0] && b == bounds_[1]) return;
    bounds_[0] = a;
    bounds_[1] = b;
    place();
    Q_EMIT regionChanged();
    Q_EMIT regionChangeFinished();
}

// Moves the items to bounds_. Across the bounded axis the coordinates run from 0 to 1, which is
// edge to edge of the axis rect, so panning or zooming needs no new call.
void GraphRegion::place() {
    for (int i = 0; i < 2; ++i) {
        if (horizontal_) {
            lines_[i]->point1->setCoords(0, bounds_[i]);
            lines_[i]->point2->setCoords(1, bounds_[i]);
        } else {
            lines_[i]->point1->setCoords(bounds_[i], 0);
            lines_[i]->point2->setCoords(bounds_[i], 1);
        }
    }
    const auto [lo, hi] = region();
    if (horizontal_) {
        band_->topLeft->setCoords(0, hi);
        band_->bottomRight->setCoords(1, lo);
    } else {
        band_->topLeft->setCoords(lo, 0);
        band_->bottomRight->setCoords(hi, 1);
    }
    // A queued replot merges the requests of one event loop pass, so a fast drag does not draw
    // once per mouse event.
    if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
}

QCPItemRect* GraphRegion::band() const {
    return band_;
}

// Giving each line its own layer again takes it out and appends it at the end. This matters when
// the band returns to "main": it joins last there and would otherwise cover its lines.
void GraphRegion::drawFirstOver(const std::optional<QColor>& backdrop) {
    band_->backdrop = backdrop;
    // The toolkit draws its layers in order, and the items of a layer in the order they joined.
    band_->setLayer(backdrop ? QStringLiteral("background") : QStringLiteral("main"));
    // The boundary lines stay over the band.
    for (auto* line : lines_) line->setLayer(line->layer());
    if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
}

void GraphRegion::setPen(const QPen& pen) {
    for (auto* line : lines_) line->setPen(pen);
    if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
}

void GraphRegion::setBrush(const QBrush& brush) {
    band_->setBrush(brush);
    if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
}

void GraphRegion::setVisible(bool visible) {
    band_->setVisible(visible);
    for (auto* line : lines_) line->setVisible(visible);
    // Ends a running drag without regionChangeFinished(); the moves and the release that follow go
    // on to the plot.
    drag_ = Drag::None;
    if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
}

bool GraphRegion::isVisible() const {
    return band_->visible();
}

// Looked up on each call instead of being stored; null once the rect is gone, which hitTest()
// checks before any pixel is converted.
QCPAxis* GraphRegion::boundedAxis() const {
    if (!rect_) return nullptr;
    return rect_->axis(horizontal_ ? QCPAxis::atLeft : QCPAxis::atBottom);
}

double GraphRegion::pixelToValue(const QPointF& pos) const {
    QCPAxis* axis = boundedAxis();
    return axis->pixelToCoord(horizontal_ ? pos.y() : pos.x());
}

double GraphRegion::valueToPixel(double value) const {
    return boundedAxis()->coordToPixel(value);
}

// Decides what a press would grab. The lines are tried before the band because their grab zone
// reaches into it. With lines at pixels 100 and 104, a press at 103 is 3 and 1 away and takes
// Line1; at 102 the tie goes to Line0.
GraphRegion::Drag GraphRegion::hitTest(const QPointF& pos) const {
    if (!rect_ || !boundedAxis() || !isVisible()) return Drag::None;
    if (!rect_->rect().contains(pos.toPoint())) return Drag::None;
    const double along = horizontal_ ? pos.y() : pos.x();
    if (lineMove_) {
        const double d0 = std::abs(along - valueToPixel(bounds_[0]));
        const double d1 = std::abs(along - valueToPixel(bounds_[1]));
        if (std::min(d0, d1) <= kGrabDistance) return d0 <= d1 ? Drag::Line0 : Drag::Line1;
    }
    if (movable_) {
        const double p0 = valueToPixel(bounds_[0]);
        const double p1 = valueToPixel(bounds_[1]);
        // The smaller value need not have the smaller pixel: on an upright y axis pixels grow
        // downwards, hence the min and max.
        if (along >= std::min(p0, p1) && along <= std::max(p0, p1)) return Drag::Band;
    }
    return Drag::None;
}

// Returning true keeps an event from the plot, so a drag of the band does not also pan the range.
// Whatever grabs nothing is passed on and pans as usual.
bool GraphRegion::eventFilter(QObject* watched, QEvent* event) {
    if (watched != plot_) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) return false;
            // The grabbed part is fixed here for the whole drag, so the cursor may leave the grab
            // zone or cross the other line without changing it.
            drag_ = hitTest(mouse->localPos());
            if (drag_ == Drag::None) return false;
            dragStartValue_ = pixelToValue(mouse->localPos());
            dragStartBounds_[0] = bounds_[0];
            dragStartBounds_[1] = bounds_[1];
            return true;
        }
        case QEvent::MouseMove: {
            if (drag_ == Drag::None) return false;
            auto* mouse = static_cast<QMouseEvent*>(event);
            const double value = pixelToValue(mouse->localPos());
            if (drag_ == Drag::Band) {
                // Measured from the press, not from the previous move, so rounding does not add up
                // and the width is kept. With bounds 2 and 5, pressing at 3 and moving to 4.5
                // gives 3.5 and 6.5.
                const double delta = value - dragStartValue_;
                bounds_[0] = dragStartBounds_[0] + delta;
                bounds_[1] = dragStartBounds_[1] + delta;
            } else {
                bounds_[drag_ == Drag::Line0 ? 0 : 1] = value;
            }
            place();
            Q_EMIT regionChanged();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (drag_ == Drag::None) return false;
            drag_ = Drag::None;
            // Sent even when the mouse did not move between press and release.
            Q_EMIT regionChangeFinished();
            return true;
        }
        default:
            return false;
    }
}
