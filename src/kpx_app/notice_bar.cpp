/*
 * Shows one message at a time, hidden until show_notice fills it in; acknowledging hides the bar,
 * while the action button leaves it up.
 */
#include "kpx_app/notice_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent) {
    // Black on amber: well above 4.5:1, and unlike the driver's own colours.
    setObjectName(QStringLiteral("notice"));
    // QLabel is itself a QFrame, so without the object name in the selector the label would get
    // the border too.
    setStyleSheet(QStringLiteral(
        "QFrame#notice { background-color: #ffd966; border: 1px solid #7f6000; }"
        "QFrame#notice QLabel { color: #000000; }"));
    label_ = new QLabel(this);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    action_ = new QPushButton(this);
    acknowledge_ = new QPushButton(QStringLiteral("Acknowledge"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(action_);
    buttons->addWidget(acknowledge_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(label_);
    layout->addLayout(buttons);
    // Hidden before the signal, so a slot that shows the next notice at once does not have it
    // hidden again.
    connect(acknowledge_, &QPushButton::clicked, this, [this] {
        hide();
        Q_EMIT acknowledged();
    });
    connect(action_, &QPushButton::clicked, this, &NoticeBar::action_requested);
    hide();
}

void NoticeBar::show_notice(const QString& text, const QString& action) {
    label_->setText(text);
    action_->setText(action);
    // The bar is reused, so each call must set this both ways.
    action_->setVisible(!action.isEmpty());
    show();
}

QString NoticeBar::text() const {
    return label_->text();
}
