#pragma once
// File dialogs that remember their directory, pictures of widgets, and widget values and window
// geometry kept in the settings.
#include <QList>
#include <QPair>
#include <QSize>
#include <QString>
#include <optional>
#include <utility>

class QObject;
class QSettings;
class QWidget;

// Open dialog (read_only) or save dialog. Starts in `directory`, or in the "lastdir" setting
// when none is given; a relative `initial_name` is placed in that directory. Returns the chosen
// path, or nothing when cancelled; a choice is remembered under "lastdir".
std::optional<QString> file_dialog(QWidget* parent, const QString& caption, const QString& filter,
                                   bool read_only, const QString& directory = QString(),
                                   const QString& initial_name = QString());
// The same, returning the path and the filter the operator chose.
std::optional<std::pair<QString, QString>> file_dialog_with_filter(
    QWidget* parent, const QString& caption, const QString& filter, bool read_only,
    const QString& directory = QString(), const QString& initial_name = QString());

// Saves a picture of the widget (format from the extension); without a file name the operator
// is asked. Returns the file name, or nothing when cancelled. Throws when the file cannot be
// written.
std::optional<QString> export_image(QWidget* widget,
                                    const std::optional<QString>& file_name = std::nullopt);

// Named widgets, in the order their values are stored. Supported kinds, tested in this order:
// QCheckBox or checkable QAction; QLineEdit; QComboBox; anything with a numeric "value"
// property (spin boxes, sliders); a region (an object with a "region" property holding a
// QPointF: x = lower bound, y = upper bound); anything with a "plainText" property.
using UiElems = QList<QPair<QString, QObject*>>;

// Stores the widgets' values. No file name: the operator is asked (nothing returned when
// cancelled); an empty name: the application's default settings; otherwise an INI file.
std::optional<QString> save_ui_elems(const std::optional<QString>& file_name,
                                     const UiElems& widgets, const QString& group = QString());
// Restores what save_ui_elems stored; names without a stored value are skipped.
std::optional<QString> load_ui_elems(const std::optional<QString>& file_name,
                                     const UiElems& widgets, const QString& group = QString());

// Window geometry and maximised state in group `name` (default settings when `settings` is
// null).
void save_geometry(QSettings* settings, QWidget* window, const QString& name);
void load_geometry(QSettings* settings, QWidget* window, const QString& name,
                   const std::optional<QSize>& default_size = std::nullopt);
