#pragma once
// Layout helpers: a horizontal separator line and an expanding spacer.
#include <QFrame>
#include <QWidget>

class HLine : public QFrame {
    Q_OBJECT
public:
    explicit HLine(QWidget* parent = nullptr);
};

class SpacerWidget : public QWidget {
    Q_OBJECT
public:
    explicit SpacerWidget(QWidget* parent = nullptr);
};
