#pragma once
// The window's plot canvases: redrawn up to four times a second while the driver reports, so
// they keep what a redraw costs low: nothing is drawn while the window cannot be seen, and what
// is drawn goes straight into the window, with the window's next paint, instead of into a
// paint buffer of the canvas's size that is cleared, filled, drawn and then copied each time.
#include <QPointer>

#include "gui/controls/graphs.h"

class CanvasBackdrop;

// A canvas of the window. While the window is hidden or minimised it is not drawn: its data
// still changes, and it is drawn once with the latest data when the window shows again.
class WindowCanvas : public PlotWidget {
    Q_OBJECT
public:
    explicit WindowCanvas(QWidget* parent);
    // Redraws asked for and done since creation (each draws every layer once).
    int replots() const { return replots_; }
    // A redraw was asked for while the canvas could not be seen.
    bool stale() const { return stale_; }
    bool seen() const;
    // A redraw at the window's next paint, with the ranges following the data now (requests
    // before that paint are drawn together). Asked directly rather than queued as QCustomPlot
    // does: the paint is queued already, and one more posted call per report is not needed.
    void request_replot() { replot(); }
    // Draws the canvas (queued) when a redraw waits and it can be seen now.
    void redraw_if_stale();

public Q_SLOTS:
    // QCustomPlot queues its replots by invoking the slot named "replot", which this one hides:
    // every queued replot of the canvas, whoever asked for it, passes here.
    void replot();

protected:
    // Showing the canvas, and showing or un-minimising its window, draws what was missed.
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Draws the layers onto the widget.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void draw_at_next_paint();

    const QColor background_;

    int replots_ = 0;
    bool stale_ = false;
    QPointer<QWidget> watched_window_;
};
