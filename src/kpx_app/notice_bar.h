#pragma once
// NoticeBar: a notice that stays in the window until the operator acknowledges it (a lost lock,
// a driver restart), with an optional action button ("Restore set points").
#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

class NoticeBar : public QFrame {
    Q_OBJECT
public:
    explicit NoticeBar(QWidget* parent = nullptr);

    // Shows the notice with `text`; `action` names the action button (none: hidden).
    void show_notice(const QString& text, const QString& action = QString());
    QString text() const;
    QPushButton* acknowledge_button() const { return acknowledge_; }
    QPushButton* action_button() const { return action_; }

Q_SIGNALS:
    void acknowledged();
    void action_requested();

private:
    QLabel* label_;
    QPushButton* action_;
    QPushButton* acknowledge_;
};
