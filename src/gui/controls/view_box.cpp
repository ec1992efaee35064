/*
 * Keeps the bottom and left axes fitted to their data by rescaling them inside the plot's
 * beforeReplot signal, governed by one flag per direction. Dragging or wheel zooming clears the
 * flags of the directions concerned.
 */
#include "gui/controls/view_box.h"

ViewBox::ViewBox(QCustomPlot* plot, bool setupDefaultAxes) : QCPAxisRect(plot, setupDefaultAxes) {
    // Ranges follow the data just before each replot draws them.
    connect(plot, &QCustomPlot::beforeReplot, this, &ViewBox::updateAutoRange);
}

void ViewBox::enableAutoRange(bool x, bool y) {
    // A false argument leaves its direction as it was: enableAutoRange(true, false) does not
    // switch y off.
    autoX_ = autoX_ || x;
    autoY_ = autoY_ || y;
    updateAutoRange();
    if (parentPlot()) parentPlot()->replot(QCustomPlot::rpQueuedReplot);
}

void ViewBox::disableAutoRange(bool x, bool y) {
    if (x) autoX_ = false;
    if (y) autoY_ = false;
}

void ViewBox::updateAutoRange() {
    if (autoX_) {
        if (QCPAxis* axis = this->axis(QCPAxis::atBottom)) axis->rescale(true);
    }
    if (autoY_) {
        if (QCPAxis* axis = this->axis(QCPAxis::atLeft)) axis->rescale(true);
    }
}

void ViewBox::stopFor(Qt::Orientations orientations) {
    disableAutoRange(orientations.testFlag(Qt::Horizontal), orientations.testFlag(Qt::Vertical));
}

void ViewBox::mouseMoveEvent(QMouseEvent* event, const QPointF& startPos) {
    // Clear the flags before the base class moves the range and replots; otherwise that replot
    // would rescale the axis and undo the drag.
    if (mDragging) stopFor(rangeDrag());
    QCPAxisRect::mouseMoveEvent(event, startPos);
}

void ViewBox::wheelEvent(QWheelEvent* event) {
    if (parentPlot() && parentPlot()->interactions().testFlag(QCP::iRangeZoom)) {
        stopFor(rangeZoom());
    }
    QCPAxisRect::wheelEvent(event);
}
