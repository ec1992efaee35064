/*
 * Sets up a parentless tool window, extends its title from the attached device and keeps Escape
 * from reaching QDialog, which would reject the dialog.
 */
#include "gui/controls/dialog.h"

#include <QKeyEvent>
#include <QStringList>

#include "core/link/juvdevice.h"
#include "gui/controls/icons.h"

JUVDialog::JUVDialog(const QString& title, QWidget* /*parent*/, bool modal) : QDialog(nullptr) {
    setWindowTitle(title);
    setWindowIcon(JUVIcon());
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowStaysOnTopHint);
    setWindowModality(Qt::ApplicationModal);
    // Comes last and so decides: false makes the window non-modal again, true keeps it
    // application-modal.
    setModal(modal);
}

void JUVDialog::setWindowTitle(const QString& title) {
    QString full = title;
    if (dev) {
        // A list of "A", "B", "C" adds " - A C".
        const QStringList info = dev->info();
        if (!info.isEmpty())
            full += QStringLiteral(" - ") + info.first() + QStringLiteral(" ") + info.last();
    }
    QDialog::setWindowTitle(full);
}

void JUVDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}
