#pragma once
// The painter of the window's axes. QCustomPlot draws every tick and sub-tick of an axis with a
// call of its own, and builds a text of the tick-label look (fonts written out as text) with
// every redraw to find out whether its stored tick-label pictures are still good: on a canvas
// redrawn four times a second that is a large share of the redraw. This painter draws the same
// pixels with the ticks of a kind in one call, and builds that text only when the look changes.
#include <QFont>
#include <optional>

#include "gui/controls/qcp.h"

class WindowAxisPainter : public QCPAxisPainterPrivate {
public:
    // Takes over the settings of `axis`'s present painter; `axis` then owns this one instead.
    static WindowAxisPainter* install(QCPAxis* axis, QCPAxisPainterPrivate*& painter);

    // Off, every tick is drawn by the toolkit's own painter, call by call.
    void setBatched(bool batched) { batched_ = batched; }

    void draw(QCPPainter* painter) override;

protected:
    QByteArray generateLabelParameterHash() const override;

private:
    explicit WindowAxisPainter(QCustomPlot* plot) : QCPAxisPainterPrivate(plot) {}
    // The toolkit's geometry of the axis line and the ticks.
    QPoint origin() const;
    QPointF pixel_shift() const;
    QLineF axis_line() const;
    QVector<QLineF> tick_lines(const QVector<double>& positions, int length_in,
                               int length_out) const;

    bool batched_ = true;

    // What the toolkit's tick-label look text is made of, as it was when the text was built.
    struct LabelLook {
        double pixel_ratio = 0;
        double rotation = 0;
        int side = 0;
        bool substitute_exponent = false;
        bool multiply_cross = false;
        bool abbreviate_powers = false;
        QColor color;
        QFont font;
        bool operator==(const LabelLook& o) const {
            return pixel_ratio == o.pixel_ratio && rotation == o.rotation && side == o.side &&
                   substitute_exponent == o.substitute_exponent &&
                   multiply_cross == o.multiply_cross && abbreviate_powers == o.abbreviate_powers &&
                   color == o.color && font == o.font;
        }
    };
    LabelLook current_look() const;
    mutable std::optional<LabelLook> built_look_;
    mutable QByteArray built_hash_;
};
