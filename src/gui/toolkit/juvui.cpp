/*
 * Provides a ready-configured progress dialog, a timestamp for names, and helpers that bring a
 * window forward or end the event loop.
 */
#include "gui/toolkit/juvui.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QIcon>
#include <QProgressDialog>
#include <QWidget>

#include "core/program/resources.h"

QProgressDialog* prog_bar(const QString& text, int maximum, QWidget* parent,
                          const QString& button_text, const QString& title) {
    auto* dialog = new QProgressDialog(text, button_text, 0, maximum, parent);
    // Closing destroys the dialog, so a caller that keeps the pointer longer needs a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setWindowIcon(QIcon(ICON_REGULAR));
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setMinimumSize(400, 50);
    dialog->show();
    return dialog;
}

QString isotime() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd'T'HHmmss"));
}

void show_window(QWidget* window) {
    window->show();
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->activateWindow();
    window->raise();
}

void exit_app() {
    QCoreApplication::exit(0);
}
