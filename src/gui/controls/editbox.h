#pragma once
// A line edit with margins, optional dark read-only look, select-all on double-click, and a
// copy key that leaves no selection behind.
#include <QColor>
#include <QLineEdit>
#include <optional>

class EditBox : public QLineEdit {
    Q_OBJECT
public:
    explicit EditBox(const QString& text = QString(), QWidget* parent = nullptr,
                     Qt::Alignment alignment = Qt::AlignCenter,
                     std::optional<int> font_size = std::nullopt, bool readonly = false);

    // Read-only flag; `dark` also greys the background.
    void setReadOnly(bool value = true, bool dark = false);
    // The background of the text area (the palette's Base colour).
    void setBackground(const QColor& color);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
