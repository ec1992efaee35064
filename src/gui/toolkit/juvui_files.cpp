/*
 * Handles file choice and persistence for the GUI: file dialogs that remember the last directory,
 * image export, and saving widget values and window geometry through QSettings. Dialog requests go
 * through ask_file, where an installed responder can answer in place of the real dialog. Widget
 * values pass through store_value and restore_value, which pick a text form by the widget's type
 * or its Qt properties; the two must test in the same order so that each value is read the way it
 * was written. A cancelled dialog comes back as nullopt, whereas a failed image save or an
 * unreadable number throws.
 */
#include "gui/toolkit/juvui_files.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPixmap>
#include <QPointF>
#include <QSettings>
#include <QWidget>
#include <memory>
#include <stdexcept>

#include "gui/toolkit/juvui.h"
#include "gui/toolkit/juvui_testing.h"
#include "juvlog/log.h"

namespace juvui::testing {
namespace {
// The one responder shared by the process. Being a function-local static, it is constructed on
// first use, whatever the order of static initialisation elsewhere.
FileDialogResponder& file_dialog_responder() {
    static FileDialogResponder responder;
    return responder;
}
}  // namespace

// Returns the responder it replaces so that callers can nest and restore; installing an empty
// function brings the real dialogs back.
FileDialogResponder set_file_dialog_responder(FileDialogResponder responder) {
    FileDialogResponder previous = std::move(file_dialog_responder());
    file_dialog_responder() = std::move(responder);
    return previous;
}

FileDialogScript::FileDialogScript(const QString& path, const QString& selected_filter)
    : answer{path, selected_filter} {
    // The lambda holds this, so the script has to stay at its address until the destructor puts
    // the previous responder back. Nested scripts must end in reverse order. The answer is read at
    // each call, so changing it between two dialogs takes effect.
    previous_ = set_file_dialog_responder([this](const FileDialogRecord& record) {
        records.push_back(record);
        return answer;
    });
}

FileDialogScript::~FileDialogScript() {
    set_file_dialog_responder(std::move(previous_));
}

}  // namespace juvui::testing

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("juvui.juvui");
    return l;
}

// An empty path in the answer means the user cancelled, for the Qt dialogs and for a responder
// alike.
juvui::testing::FileDialogAnswer ask_file(const juvui::testing::FileDialogRecord& request) {
    if (const auto& responder = juvui::testing::file_dialog_responder()) return responder(request);
    juvui::testing::FileDialogAnswer answer;
    if (request.open)
        answer.path =
            QFileDialog::getOpenFileName(request.parent, request.caption, request.initial_name,
                                         request.filter, &answer.selected_filter);
    else
        answer.path =
            QFileDialog::getSaveFileName(request.parent, request.caption, request.initial_name,
                                         request.filter, &answer.selected_filter);
    return answer;
}

QString debug_text(QObject* object) {
    QString text;
    QDebug(&text).nospace() << object;
    return text;
}

// A check box counts at once, an action only if it was made checkable; other checkable widgets go
// on to the later tests.
bool is_checkable(QObject* w) {
    if (qobject_cast<QCheckBox*>(w)) return true;
    auto* action = qobject_cast<QAction*>(w);
    return action && action->isCheckable();
}

// The object's property `name` when it is readable and of a numeric type.
bool has_numeric_value(QObject* w) {
    const QMetaObject* meta = w->metaObject();
    const int index = meta->indexOfProperty("value");
    if (index < 0) return false;
    // A value property of another type, such as a string, does not count, because both directions
    // convert through double.
    switch (meta->property(index).userType()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
    }
}

bool has_region(QObject* w) {
    const int index = w->metaObject()->indexOfProperty("region");
    return index >= 0 && w->metaObject()->property(index).userType() == QMetaType::QPointF;
}

bool has_plain_text(QObject* w) {
    return w->metaObject()->indexOfProperty("plainText") >= 0;
}

// Opens the settings store: the default settings for an empty name, else an INI file.
std::unique_ptr<QSettings> open_settings(const QString& file_name) {
    // An empty name selects the application's default store, which is different from a missing
    // name: the callers ask the user for that one.
    if (file_name.isEmpty()) return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(file_name, QSettings::IniFormat);
}

// The first matching test decides the stored form. A new kind of widget needs a branch at the same
// place in restore_value, or its value is written but not read back.
void store_value(QSettings& settings, const QString& name, QObject* w) {
    if (is_checkable(w)) {
        const bool checked = w->property("checked").toBool();
        settings.setValue(name, checked ? QStringLiteral("True") : QStringLiteral("False"));
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        settings.setValue(name, edit->text());
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        settings.setValue(name, combo->currentText());
    } else if (has_numeric_value(w)) {
        // 17 significant digits bring a double back exactly; 0.1 is stored as 0.10000000000000001.
        settings.setValue(name, QString::number(w->property("value").toDouble(), 'g', 17));
    } else if (has_region(w)) {
        // A region travels as a point, x being the low bound and y the high one, and is stored as
        // a list of two numbers.
        const QPointF region = w->property("region").toPointF();
        settings.setValue(name, QStringList{QString::number(region.x(), 'g', 17),
                                            QString::number(region.y(), 'g', 17)});
    } else if (has_plain_text(w)) {
        settings.setValue(name, w->property("plainText").toString());
    } else {
        juvlog::warning(logger(), QStringLiteral("Unkown object: ") + debug_text(w));
    }
}

void restore_value(const QVariant& stored, QObject* w) {
    const QString text = stored.toString();
    if (is_checkable(w)) {
        const QString lower = text.toLower();
        // Case is ignored and "1" is accepted too; any other text unchecks the widget.
        w->setProperty("checked", lower == QLatin1String("true") || lower == QLatin1String("1"));
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(text);
        // setText does not emit editingFinished, so it is emitted here to let connected slots
        // react as they would to a typed entry.
        Q_EMIT edit->editingFinished();
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        const int index = combo->findText(text);
        // A text that is not among the items can only be shown by an editable combo box; on others
        // setEditText has no effect and the selection stays.
        if (index >= 0)
            combo->setCurrentIndex(index);
        else
            combo->setEditText(text);
    } else if (has_numeric_value(w)) {
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (!ok) throw std::runtime_error("Not a number: " + text.toStdString());
        const int type =
            w->metaObject()->property(w->metaObject()->indexOfProperty("value")).userType();
        // Integer properties get the nearest whole number, so a stored "2.6" becomes 3 instead of
        // being cut to 2.
        if (type == QMetaType::Double || type == QMetaType::Float)
            w->setProperty("value", value);
        else
            w->setProperty("value", qRound64(value));
    } else if (has_region(w)) {
        const QStringList bounds = stored.toStringList();
        bool ok_low = false;
        bool ok_high = false;
        // value() gives an empty string for a missing element, so a short list fails to parse
        // instead of reading past its end; the size test then also refuses lists that are too
        // long.
        const double low = bounds.value(0).toDouble(&ok_low);
        const double high = bounds.value(1).toDouble(&ok_high);
        if (bounds.size() != 2 || !ok_low || !ok_high)
            throw std::runtime_error("Not a region: " + bounds.join(',').toStdString());
        w->setProperty("region", QPointF(low, high));
    } else if (has_plain_text(w)) {
        w->setProperty("plainText", text);
    } else {
        juvlog::warning(logger(), QStringLiteral("Unkown object: ") + debug_text(w));
    }
}

}  // namespace

std::optional<std::pair<QString, QString>> file_dialog_with_filter(
    QWidget* parent, const QString& caption, const QString& filter, bool read_only,
    const QString& directory, const QString& initial_name) {
    QSettings settings;
    // A directory given by the caller wins over the remembered one.
    const QString dir =
        directory.isEmpty() ? settings.value(QStringLiteral("lastdir")).toString() : directory;
    QString initial = initial_name;
    // With the directory /data, the name a.png becomes /data/a.png, an absolute name is kept, and
    // no name opens the dialog in /data itself.
    if (initial.isEmpty())
        initial = dir;
    else if (!QFileInfo(initial).isAbsolute() && !dir.isEmpty())
        initial = QDir(dir).filePath(initial);

    const auto answer = ask_file({read_only, parent, caption, filter, initial});
    if (answer.path.isEmpty()) return std::nullopt;

    // Reached only after a real choice, so cancelling leaves the remembered directory unchanged.
    settings.setValue(QStringLiteral("lastdir"), QFileInfo(answer.path).absolutePath());
    settings.sync();
    return std::make_pair(answer.path, answer.selected_filter);
}

std::optional<QString> file_dialog(QWidget* parent, const QString& caption, const QString& filter,
                                   bool read_only, const QString& directory,
                                   const QString& initial_name) {
    const auto chosen =
        file_dialog_with_filter(parent, caption, filter, read_only, directory, initial_name);
    if (!chosen) return std::nullopt;
    return chosen->first;
}

std::optional<QString> export_image(QWidget* widget, const std::optional<QString>& file_name) {
    // Grabbed before the dialog opens, so the picture shows the widget as it was when the export
    // was requested, even if it changes while the user picks a name.
    const QPixmap picture = widget->grab();
    QString name;
    if (file_name) {
        name = *file_name;
    } else {
        const auto chosen = file_dialog(widget, QStringLiteral("Select output file"),
                                        QStringLiteral("Rastered image (*.png *.bmp)"), false,
                                        QString(), isotime() + QStringLiteral(".png"));
        if (!chosen) return std::nullopt;
        name = *chosen;
    }
    // Qt derives the image format from the file suffix, so a name with a missing or unsupported
    // suffix ends in the exception as well.
    if (!picture.save(name))
        throw std::runtime_error("Could not save the image to " + name.toStdString());
    return name;
}

std::optional<QString> save_ui_elems(const std::optional<QString>& file_name,
                                     const UiElems& widgets, const QString& group) {
    QString name;
    if (file_name) {
        name = *file_name;
    } else {
        const auto chosen = file_dialog(nullptr, QStringLiteral("Save settings as"),
                                        QStringLiteral("*.ini"), false);
        if (!chosen) return std::nullopt;
        name = *chosen;
    }
    auto settings = open_settings(name);
    if (!group.isEmpty()) settings->beginGroup(group);
    // Null widgets are skipped, so their keys keep whatever the store already held.
    for (const auto& [key, widget] : widgets)
        if (widget) store_value(*settings, key, widget);
    if (!group.isEmpty()) settings->endGroup();
    settings->sync();
    return name;
}

// Widgets are restored in the order of the list, and their change signals fire as they go. If a
// stored value cannot be read, the exception ends the loop: earlier widgets have their new values,
// later ones keep the old.
std::optional<QString> load_ui_elems(const std::optional<QString>& file_name,
                                     const UiElems& widgets, const QString& group) {
    QString name;
    if (file_name) {
        name = *file_name;
    } else {
        const auto chosen =
            file_dialog(nullptr, QStringLiteral("Open settings"), QStringLiteral("*.ini"), true);
        if (!chosen) return std::nullopt;
        name = *chosen;
    }
    auto settings = open_settings(name);
    if (!group.isEmpty()) settings->beginGroup(group);
    for (const auto& [key, widget] : widgets) {
        // A key absent from the group leaves its widget untouched, so a file holding only some of
        // the values can still be loaded.
        if (!widget || !settings->contains(key)) continue;
        restore_value(settings->value(key), widget);
    }
    if (!group.isEmpty()) settings->endGroup();
    return name;
}

void save_geometry(QSettings* settings, QWidget* window, const QString& name) {
    QSettings defaults;
    // A null settings pointer means the application's default store; the caller keeps ownership of
    // one it passes.
    QSettings& s = settings ? *settings : defaults;
    s.beginGroup(name);
    s.setValue(QStringLiteral("geom"), window->geometry());
    s.setValue(QStringLiteral("max"), window->isMaximized());
    s.endGroup();
    s.sync();
}

void load_geometry(QSettings* settings, QWidget* window, const QString& name,
                   const std::optional<QSize>& default_size) {
    QSettings defaults;
    QSettings& s = settings ? *settings : defaults;
    s.beginGroup(name);
    if (s.contains(QStringLiteral("geom")))
        window->setGeometry(s.value(QStringLiteral("geom")).toRect());
    else if (default_size)
        window->resize(*default_size);
    // Compared as text because an INI file returns the flag as a string while other stores may
    // return a bool; both read "true". A missing key gives an empty string and no maximising. Note
    // that showMaximized also makes the window visible.
    if (s.value(QStringLiteral("max")).toString() == QLatin1String("true")) window->showMaximized();
    s.endGroup();
}
