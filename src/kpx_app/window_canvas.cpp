#include "kpx_app/window_canvas.h"

#include <QEvent>
#include <QTimer>

// The plot's background, drawn first: the canvas paints its whole area itself, and exports get
// the same white fill they had.
class CanvasBackdrop : public QCPLayerable {
public:
    CanvasBackdrop(QCustomPlot* plot, const QBrush& brush)
        : QCPLayerable(plot, QStringLiteral("background")), brush_(brush) {
        moveToLayer(layer(), true);  // beneath everything else on the bottom layer
    }

protected:
    void applyDefaultAntialiasingHint(QCPPainter*) const override {}
    void draw(QCPPainter* painter) override { painter->fillRect(mParentPlot->viewport(), brush_); }

private:
    QBrush brush_;
};

WindowCanvas::WindowCanvas(QWidget* parent)
    : PlotWidget(parent), background_(plotConfig().background) {
    // The canvas paints its whole area, so what lies beneath it is not painted first. The
    // overlay layer (selection rectangles, unused here) is drawn with the others: kept in a
    // buffer of its own, a replot asked of the toolkit directly would fill and blend one more.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (QCPLayer* overlay = layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    new CanvasBackdrop(this, background_);
    connect(this, &QCustomPlot::afterReplot, this, [this] { ++replots_; });
}

bool WindowCanvas::seen() const {
    return isVisible() && !window()->isMinimized();
}

void WindowCanvas::replot() {
    if (!seen()) {
        // QCustomPlot keeps its replot marked as queued meanwhile, so further requests cost
        // nothing until redraw_if_stale draws.
        stale_ = true;
        return;
    }
    stale_ = false;
    draw_at_next_paint();
}

void WindowCanvas::draw_at_next_paint() {
    // QCustomPlot's replot without its paint buffers: the ranges follow the data now, and the
    // layers are drawn at the window's next paint.
    mReplotQueued = false;
    Q_EMIT beforeReplot();
    update();
    Q_EMIT afterReplot();
}

void WindowCanvas::paintEvent(QPaintEvent*) {
    QCPPainter painter(this);
    if (!painter.isActive()) return;
    // The toolkit clips every layer one pixel short of the bottom; that row shows the
    // background, as under the toolkit's own paint.
    painter.fillRect(QRect(0, height() - 1, width(), 1), background_);
    draw(&painter);  // the layout, then every layer, backdrop first
}

void WindowCanvas::resizeEvent(QResizeEvent*) {
    setViewport(rect());
    replot();
}

void WindowCanvas::showEvent(QShowEvent* event) {
    PlotWidget::showEvent(event);
    // The window is known once the canvas is shown in it; minimising reaches only the window.
    if (window() != this && watched_window_ != window()) {
        if (watched_window_) watched_window_->removeEventFilter(this);
        watched_window_ = window();
        watched_window_->installEventFilter(this);
    }
    redraw_if_stale();
}

bool WindowCanvas::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watched_window_ &&
        (event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange))
        redraw_if_stale();
    return PlotWidget::eventFilter(watched, event);
}

void WindowCanvas::redraw_if_stale() {
    if (!stale_) return;
    // After the show or state change has been handled: the canvas is visible by then.
    QTimer::singleShot(0, this, [this] {
        if (!stale_ || !seen()) return;
        stale_ = false;
        draw_at_next_paint();
    });
}
