#pragma once
// The context menu of a plot area: "View All", per axis the manual range (two fields) and
// automatic ranging, and saving the canvas as a picture or its data as CSV. Its four fields follow the view while it is open, except a field that has
// the keyboard focus: what the user is typing is never overwritten.
#include <QMenu>
#include <QPointer>

#include "gui/controls/qcp.h"

class QLineEdit;

class ViewRangeMenu : public QMenu {
    Q_OBJECT
public:
    enum Field { XMin = 0, XMax = 1, YMin = 2, YMax = 3 };

    explicit ViewRangeMenu(QCPAxisRect* rect, QWidget* parent = nullptr);
    ~ViewRangeMenu() override;
    QCPAxisRect* axisRect() const { return rect_; }
    QLineEdit* field(Field which) const { return fields_[which]; }
    QMenu* axisMenu(Qt::Orientation orientation) const;

public Q_SLOTS:
    // Writes the current range of both axes (x then y, minimum then maximum, "%0.6g") into the
    // four fields, skipping a field that has the keyboard focus.
    void newUpdateState();
    // "View All": automatic ranging on for both axes.
    void viewAll();

private:
    QMenu* buildAxisMenu(const QString& title, Qt::Orientation orientation);
    void applyManualRange(Qt::Orientation orientation);
    void autoRange(Qt::Orientation orientation);
    QCPAxis* axisFor(Qt::Orientation orientation) const;

    QPointer<QCPAxisRect> rect_;
    QLineEdit* fields_[4] = {};
    QMenu* xMenu_ = nullptr;
    QMenu* yMenu_ = nullptr;
};
