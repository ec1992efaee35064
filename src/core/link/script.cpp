// Command scripts for the terminal: one command a line, "#" starts a comment.
#include <QFile>
#include <QTextStream>

#include "core/link/juvdevice.h"

// Members are destroyed in reverse order, so the stream goes before the file it reads from.
struct ScriptReader::Impl {
    QFile file;
    QTextStream stream;
    int line_number = 0;
};

ScriptReader::ScriptReader(const QString& file_name) : impl_(std::make_unique<Impl>()) {
    impl_->file.setFileName(file_name);
    if (!impl_->file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw std::runtime_error(QStringLiteral("Cannot open %1: %2")
                                     .arg(file_name, impl_->file.errorString())
                                     .toStdString());
    impl_->stream.setDevice(&impl_->file);
    impl_->stream.setCodec("UTF-8");
}

// Defined here because unique_ptr needs the complete Impl to delete it.
ScriptReader::~ScriptReader() = default;

std::optional<std::pair<int, QString>> ScriptReader::next() {
    QString line;
    while (impl_->stream.readLineInto(&line)) {
        // Counted before the line is judged, so skipped lines count too: a command after one
        // comment and one blank line is number 3.
        ++impl_->line_number;
        // Cuts at the first "#" wherever it stands, even inside quotes, so a command cannot
        // contain that character.
        const QString command = line.section(QLatin1Char('#'), 0, 0).trimmed();
        if (!command.isEmpty()) return std::make_pair(impl_->line_number, command);
    }
    return std::nullopt;
}

std::unique_ptr<ScriptReader> load_script(const QString& file_name) {
    return std::make_unique<ScriptReader>(file_name);
}
