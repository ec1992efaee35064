#pragma once
// A band between two parallel boundary lines on one plot area: vertical lines bound an x range,
// horizontal lines a y range. The lines span the whole plot area whatever its range (items with
// mixed position types: plot coordinates along the bounded axis, axis-rect ratio across it).
#include <QBrush>
#include <QObject>
#include <QPair>
#include <QPointF>
#include <optional>

#include "gui/controls/qcp.h"

struct GraphRegionOptions {
    std::optional<QPen> pen;  // pen of both boundary lines
    bool lineMove = true;     // false: neither boundary line can be dragged
    bool horizontal = false;  // horizontal boundary lines (a y range)
    QPair<double, double> values{0.0, 1.0};
    QBrush brush{QColor(0, 0, 255, 50)};
    bool movable = true;  // the band as a whole can be dragged
};

class RegionBand;

class GraphRegion : public QObject {
    Q_OBJECT
    // The two bounds as (lower, upper), the form in which widget values are saved and restored.
    Q_PROPERTY(QPointF region READ regionPoint WRITE setRegionPoint NOTIFY regionChangeFinished)
public:
    // Adds the band to `rect` (its bottom and left axes).
    explicit GraphRegion(QCPAxisRect* rect, const GraphRegionOptions& options = {});
    ~GraphRegion() override;

    // The two bounds, lower first.
    QPair<double, double> region() const;
    void setRegion(double a, double b);
    void setRegion(const QPair<double, double>& bounds) { setRegion(bounds.first, bounds.second); }
    QPointF regionPoint() const { return {region().first, region().second}; }
    void setRegionPoint(const QPointF& bounds) { setRegion(bounds.x(), bounds.y()); }

    void setPen(const QPen& pen);
    void setBrush(const QBrush& brush);
    void setVisible(bool visible);
    bool isVisible() const;
    void setMovable(bool movable) { movable_ = movable; }
    bool movable() const { return movable_; }
    void setLineMovable(bool movable) { lineMove_ = movable; }
    bool lineMovable() const { return lineMove_; }
    bool horizontal() const { return horizontal_; }

    // Draws the band before everything else of its plot area, opaque, in the colour its fill
    // takes over `backdrop`: for an area with nothing beneath it but a backdrop of that colour,
    // where it looks the same and costs a fill instead of a blend of the whole band with each
    // redraw. The curves and lines of the area are then drawn over it in their own colours.
    // Without a backdrop the band is drawn over them with its own fill again.
    void drawFirstOver(const std::optional<QColor>& backdrop);

    QCPItemRect* band() const;
    QCPItemStraightLine* line(int index) const { return lines_[index]; }

Q_SIGNALS:
    void regionChanged();
    void regionChangeFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Drag { None, Line0, Line1, Band };
    Drag hitTest(const QPointF& pos) const;
    double pixelToValue(const QPointF& pos) const;
    double valueToPixel(double value) const;
    void place();
    QCPAxis* boundedAxis() const;

    QPointer<QCPAxisRect> rect_;
    QPointer<QCustomPlot> plot_;
    RegionBand* band_ = nullptr;
    QCPItemStraightLine* lines_[2] = {};
    double bounds_[2] = {0.0, 1.0};
    bool horizontal_ = false;
    bool lineMove_ = true;
    bool movable_ = true;
    Drag drag_ = Drag::None;
    double dragStartValue_ = 0.0;
    double dragStartBounds_[2] = {0.0, 0.0};
};
