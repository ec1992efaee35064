#include "kpx_app/window_canvas.h"

#include <QEvent>
#include <QTimer>

// The plot's background, drawn first into the paint buffer: the buffer holds the whole picture,
// opaque, and the widget takes it with a plain copy. QCustomPlot itself leaves the buffer
// transparent where nothing is drawn, fills the widget with the background and then blends the
// buffer over it, pixel by pixel, on every paint. Exports draw it too, like the fill they had.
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

WindowCanvas::WindowCanvas(QWidget* parent) : PlotWidget(parent) {
    // The canvas paints its whole area, so what lies beneath it is not painted first; the
    // overlay layer (selection rectangles, unused here) shares the one paint buffer instead of
    // a second one that every paint would blend in.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (QCPLayer* overlay = layer(QStringLiteral("overlay"))) overlay->setMode(QCPLayer::lmLogical);
    new CanvasBackdrop(this, QBrush(plotConfig().background));
    // A redraw paints with the window's next update, together with the readings that changed
    // in the same report, instead of painting and flushing each canvas on its own at once.
    setPlottingHint(QCP::phImmediateRefresh, false);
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
    QCustomPlot::replot();
}

void WindowCanvas::paintEvent(QPaintEvent*) {
    QCPPainter painter(this);
    if (!painter.isActive()) return;
    // The first buffer holds the backdrop; buffers of further buffered layers lie over it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const auto& buffer : mPaintBuffers) {
        buffer->draw(&painter);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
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
        QCustomPlot::replot();
    });
}
