/*
 * Builds a context menu whose range fields and one axis rect mirror each other. Range changes on
 * the axes, and the menu about to open, refill the fields through newUpdateState; finishing an
 * edit sends both fields of that axis back through applyManualRange. Manual entry has to switch
 * automatic ranging off first when the rect is a ViewBox, because a ViewBox rescales before every
 * replot. The rect is held weakly, so the range actions do nothing once it is gone.
 */
#include "gui/controls/view_range_menu.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QWidgetAction>

#include "gui/controls/plot_export.h"
#include "gui/controls/view_box.h"
#include "gui/toolkit/juvui_guard.h"

ViewRangeMenu::ViewRangeMenu(QCPAxisRect* rect, QWidget* parent) : QMenu(parent), rect_(rect) {
    setTitle(tr("View"));
    addAction(tr("View All"), this, &ViewRangeMenu::viewAll);
    addSeparator();
    xMenu_ = buildAxisMenu(tr("X axis"), Qt::Horizontal);
    yMenu_ = buildAxisMenu(tr("Y axis"), Qt::Vertical);
    addMenu(xMenu_);
    addMenu(yMenu_);
    addSeparator();
    // The canvas, not the menu, is the guard's window: the menu is gone once its box shows.
    QCustomPlot* plot = rect->parentPlot();
    addAction(QStringLiteral("Save image…"), plot,
              wrap_except(plot, [plot] { savePlotImageAs(plot); }, QStringLiteral("Save image")));
    addAction(QStringLiteral("Save data…"), plot,
              wrap_except(plot, [plot] { savePlotDataAs(plot); }, QStringLiteral("Save data")));

    // Follow the view while the menu lives.
    for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
        if (QCPAxis* axis = axisFor(o)) {
            connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
                    &ViewRangeMenu::newUpdateState);
        }
    }
    connect(this, &QMenu::aboutToShow, this, &ViewRangeMenu::newUpdateState);
    newUpdateState();
}

ViewRangeMenu::~ViewRangeMenu() {
    // The submenus die after this object's members: a field losing the focus then must not
    // reach back into a half-destroyed menu.
    for (QLineEdit* field : fields_) {
        if (field) field->disconnect(this);
    }
}

QMenu* ViewRangeMenu::axisMenu(Qt::Orientation orientation) const {
    return orientation == Qt::Horizontal ? xMenu_ : yMenu_;
}

QCPAxis* ViewRangeMenu::axisFor(Qt::Orientation orientation) const {
    // The QPointer turns null when the plot deletes the rect; callers take a null axis as nothing
    // to do.
    if (!rect_) return nullptr;
    return rect_->axis(orientation == Qt::Horizontal ? QCPAxis::atBottom : QCPAxis::atLeft);
}

QMenu* ViewRangeMenu::buildAxisMenu(const QString& title, Qt::Orientation orientation) {
    auto* menu = new QMenu(title, this);
    auto* box = new QWidget(menu);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(6, 2, 6, 2);
    row->addWidget(new QLabel(tr("Manual"), box));
    // Relies on each minimum being directly followed by its maximum in Field: for the vertical
    // axis first is 2, so the loop fills fields_[2] (YMin) and fields_[3] (YMax).
    const int first = orientation == Qt::Horizontal ? XMin : YMin;
    for (int i = first; i < first + 2; ++i) {
        auto* edit = new QLineEdit(box);
        edit->setMinimumWidth(80);
        fields_[i] = edit;
        row->addWidget(edit);
        connect(edit, &QLineEdit::editingFinished, this,
                [this, orientation] { applyManualRange(orientation); });
    }
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(box);
    menu->addAction(action);
    menu->addAction(tr("Auto"), this, [this, orientation] { autoRange(orientation); });
    return menu;
}

void ViewRangeMenu::newUpdateState() {
    for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
        QCPAxis* axis = axisFor(o);
        if (!axis) continue;
        const QCPRange range = axis->range();
        const int first = o == Qt::Horizontal ? XMin : YMin;
        const double values[2] = {range.lower, range.upper};
        for (int i = 0; i < 2; ++i) {
            QLineEdit* edit = fields_[first + i];
            if (edit->hasFocus()) continue;  // the user is typing here
            // Six significant digits, so 1234567 shows as 1.23457e+06. setText does not emit
            // editingFinished, so refreshing a field never applies a range in turn.
            edit->setText(QString::asprintf("%0.6g", values[i]));
        }
    }
}

void ViewRangeMenu::applyManualRange(Qt::Orientation orientation) {
    QCPAxis* axis = axisFor(orientation);
    if (!axis) return;
    const int first = orientation == Qt::Horizontal ? XMin : YMin;
    bool okLo = false, okHi = false;
    const double lo = fields_[first]->text().trimmed().toDouble(&okLo);
    const double hi = fields_[first + 1]->text().trimmed().toDouble(&okHi);
    // Both fields must parse and form a range QCustomPlot accepts; two equal bounds, for example,
    // are refused. The axis then keeps its range and the typed text stays in place.
    if (!okLo || !okHi || !QCPRange::validRange(lo, hi)) return;
    if (auto* box = qobject_cast<ViewBox*>(rect_.data())) {
        // Only this direction is switched off, and before the replot below, which would otherwise
        // rescale the axis over the manual range.
        box->disableAutoRange(orientation == Qt::Horizontal, orientation == Qt::Vertical);
    }
    axis->setRange(lo, hi);
    axis->parentPlot()->replot(QCustomPlot::rpQueuedReplot);
}

// A ViewBox goes on following its data from here on, while a plain axis rect is fitted once to its
// visible curves and then stays put.
void ViewRangeMenu::autoRange(Qt::Orientation orientation) {
    QCPAxis* axis = axisFor(orientation);
    if (!axis) return;
    if (auto* box = qobject_cast<ViewBox*>(rect_.data())) {
        box->enableAutoRange(orientation == Qt::Horizontal, orientation == Qt::Vertical);
    } else {
        axis->rescale(true);
    }
    axis->parentPlot()->replot(QCustomPlot::rpQueuedReplot);
}

void ViewRangeMenu::viewAll() {
    autoRange(Qt::Horizontal);
    autoRange(Qt::Vertical);
}
