/*
 * Converts photodiode voltages to signal values, keeps the newest samples in three parallel arrays
 * and appends them as CSV rows to numbered part files. Taking a sample, flushing and stopping all
 * end in write(), which builds one block of text for append_whole() and moves the bookkeeping
 * fields on only after that succeeds. Until then rows wait in sample_values, counted by
 * backlog_counter, or in carried_ once reset() has emptied the arrays. t0 must be set before the
 * first sample, and nothing reaches a file while enabled is false.
 */
#include "core/laser/kpx_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/laser/kpx_worker.h"  // shortest_decimal
#include "core/link/errors.h"
#include "juvlog/log.h"

namespace {

const log4cplus::Logger& logger() {
    static const log4cplus::Logger l = juvlog::get("app.kpx_log");
    return l;
}

const QString CSV_SUFFIX = QStringLiteral(".csv");

// Decimal places of the shortest text of `value` ("-3.082": 3, "1e-05": 5, "250": 0).
int decimal_places(double value) {
    // Traced for "1.5e-07": the mantissa has one place and the exponent is -7, so 1 + 7 = 8. A
    // large value such as "2.5e+20" gives 1 - 20, which the clamp turns into 0.
    const QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    const int e = text.indexOf(QLatin1Char('e'));
    const QString mantissa = e < 0 ? text : text.left(e);
    const int exponent = e < 0 ? 0 : text.mid(e + 1).toInt();
    const int point = mantissa.indexOf(QLatin1Char('.'));
    const int places = (point < 0 ? 0 : mantissa.size() - point - 1) - exponent;
    return std::max(places, 0);
}

// Opens `path` for appending without following a symbolic link at its name, so that a link
// planted there cannot make the log write into another file. Creates the file when missing.
// 0, or the reason's errno.
int open_for_append(QFile& file, const QString& path) {
    file.setFileName(path);
    // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps child processes
    // from inheriting the descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    if (file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                  QFileDevice::AutoCloseHandle))
        return 0;
    ::close(fd);
    return EIO;
}

const QByteArray LINE_END = QByteArrayLiteral("\r\n");

// Voltages {-5, 0} have mean -2.5 and become 0 and 1; {-1, 3} have mean 1 and become -0.2 and 0.6,
// so results are not confined to 0..1.
template <typename T>
QVector<T> normalise_array(const QVector<T>& x) {
    const double sum = std::accumulate(x.begin(), x.end(), 0.0);
    // An empty array has no mean above 0, like a single 0 V.
    const bool positive = !x.isEmpty() && sum / x.size() > 0;
    QVector<T> out;
    out.reserve(x.size());
    for (const T v : x) out.append(positive ? v / T(5) : v / T(5) + T(1));
    return out;
}

bool is_number(const QVariant& value) {
    switch (value.userType()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Float:
        case QMetaType::Double:
            return true;
        default:
            return false;  // bool, text, invalid, ...
    }
}

QString type_name(const QVariant& value) {
    const char* name = value.typeName();
    return name ? QString::fromLatin1(name) : QStringLiteral("invalid");
}

QByteArray csv_row(const QStringList& fields) {
    return fields.join(QLatin1Char(',')).toUtf8() + LINE_END;
}

}  // namespace

double normalise_pd(double x) {
    return x > 0 ? x / 5.0 : x / 5.0 + 1.0;
}
QVector<double> normalise_pd(const QVector<double>& x) {
    return normalise_array(x);
}
QVector<float> normalise_pd(const QVector<float>& x) {
    return normalise_array(x);
}

ScanCurve scan_curve(const QVector<float>& scan) {
    double sum = 0;
    int finite = 0;
    for (const float v : scan) {
        if (!std::isfinite(v)) continue;
        sum += v;
        ++finite;
    }
    const bool positive = finite > 0 && sum / finite > 0;
    const int n = scan.size();
    ScanCurve curve;
    curve.x.resize(n);
    curve.y.resize(n);
    for (int i = 0; i < n; ++i) {
        const double v = scan[i];
        // With four samples x runs 0, 0.25, 0.5, 0.75, so the end of the ramp, 1, is not reached.
        // An empty scan skips the loop and with it the division by n.
        curve.x[i] = static_cast<double>(i) / n;
        curve.y[i] = !std::isfinite(v) ? std::nan("") : positive ? v / 5.0 : v / 5.0 + 1.0;
    }
    return curve;
}

double normalise_sample(double voltage) {
    const double signal = normalise_pd(voltage);
    if (!std::isfinite(voltage)) return signal;
    // For -4.9 this is 1 + 1 = 2, and rounding to two places and parsing the text back gives the
    // double nearest 0.02.
    const int places = decimal_places(voltage) + 1;
    // Beyond what a double holds the binary result is as good as any.
    if (places > 17) return signal;
    return QString::number(signal, 'f', places).toDouble();
}

DataLogError::DataLogError(const QString& text) : std::runtime_error(text.toStdString()) {}

std::optional<int> interval_for_item(const QString& text) {
    static const QList<QPair<QString, int>> items = {
        {QStringLiteral("1 minute"), 60},   {QStringLiteral("1 hour"), 3600},
        {QStringLiteral("4 hours"), 14400}, {QStringLiteral("12 hours"), 43200},
        {QStringLiteral("Daily"), 86400},
    };
    for (const auto& item : items)
        if (item.first == text) return item.second;
    return std::nullopt;
}

std::optional<QString> prefix_from_chosen_path(const QString& path) {
    QString prefix = path;
    if (prefix.endsWith(CSV_SUFFIX)) prefix.chop(CSV_SUFFIX.size());
    if (prefix.isEmpty()) return std::nullopt;
    return prefix;
}

KPXLog::KPXLog(Clock clock) : clock_(std::move(clock)) {}

double KPXLog::system_clock() {
    using namespace std::chrono;
    // Name lookup before `::` ignores functions, so this is the clock of std::chrono and not a
    // recursive call of the member.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int KPXLog::append_sample(double current, double voltage) {
    if (!t0) throw AssertionError(QStringLiteral("Start time t0 missing."));
    sample_values[0].append(clock_() - *t0);
    sample_values[1].append(current);
    sample_values[2].append(normalise_sample(voltage));
    // The oldest samples leave all three rows alike, so one index stays one sample. This comes
    // before write(), so a graph_backlog smaller than the pending count removes samples not yet in
    // the file, and write() then warns how many.
    const int excess = size() - std::max(graph_backlog, 0);
    if (excess > 0)
        for (auto& row : sample_values) row.remove(0, excess);
    return write(false);
}

int KPXLog::append_sample(const QVariant& current, const QVariant& voltage) {
    if (!is_number(current) || !is_number(voltage)) {
        juvlog::error(logger(), QStringLiteral("Invalid data type to append - %1 or %2.")
                                    .arg(type_name(current), type_name(voltage)));
        return 0;
    }
    return append_sample(current.toDouble(), voltage.toDouble());
}

int KPXLog::flush() {
    return write(true);
}

void KPXLog::reset() {
    // Only a failed write leaves samples pending past a block: keep them for the file.
    const int pending = enabled ? std::min(backlog_counter, size()) : 0;
    // With 25 samples held and 5 pending, `from` is 20 and the five newest move to carried_,
    // behind what earlier resets left there. Zeroing backlog_counter afterwards keeps write() from
    // counting them twice.
    const int from = size() - pending;
    for (int r = 0; r < 3; ++r) {
        carried_[r] += sample_values[r].mid(from);
        sample_values[r].clear();
    }
    backlog_counter = 0;
}

void KPXLog::start_logging(const QString& interval_item) {
    if (const auto seconds = interval_for_item(interval_item)) interval_seconds = *seconds;
    enabled = true;
}

int KPXLog::stop_logging() {
    // Has to come before the flag is cleared, because write() does nothing while logging is
    // disabled.
    const int written = flush();
    enabled = false;
    return written;
}

void KPXLog::choose_location(const QString& chosen_path) {
    if (const auto prefix = prefix_from_chosen_path(chosen_path)) filename_prefix = *prefix;
}

QString KPXLog::location() const {
    // The dot after the prefix keeps a newly chosen "run" from matching the current file
    // "runs.0.csv".
    if (filename && (!filename_prefix || filename->startsWith(*filename_prefix + QLatin1Char('.'))))
        return QFileInfo(*filename).absoluteFilePath();
    if (filename_prefix)
        return QFileInfo(QStringLiteral("%1.%2.csv").arg(*filename_prefix).arg(filename_suffix))
            .absoluteFilePath();
    return default_folder() + QLatin1Char('/');
}

// Where a log goes when the operator chose no location: the user's data folder, not whatever
// folder the program happened to be started from.
QString KPXLog::default_folder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/datalog");
}

// Unforced calls count one sample and go on only at a full block: with blocks of 10, a write that
// fails at 10 is tried again at 20. A forced call skips the counting, and with nothing pending it
// still creates the first file with its header.
int KPXLog::write(bool force) {
    if (!enabled) return 0;
    if (!force) {
        ++backlog_counter;
        ++samples_logged;
        // Blocks of write_backlog; after a failed write the pending samples go with the
        // next block.
        if (write_backlog > 1 && backlog_counter % write_backlog != 0) return 0;
    }

    // Work on copies: the fields change only once the file holds the rows, so a failed
    // write is retried from the same state.
    const double now = clock_();
    bool header = false;
    std::optional<QString> prefix = filename_prefix;
    double creation = file_creation_time.value_or(now);
    int suffix = filename_suffix;
    if (!filename) {
        header = true;
        creation = now;
        // Only the default folder is created here; the folder of a chosen prefix has to exist, or
        // the open in append_whole() fails.
        if (!prefix && !QDir().mkpath(default_folder()))
            throw DataLogError(QStringLiteral("Cannot create the data log folder %1")
                                   .arg(default_folder()));
        if (!prefix)
            prefix = default_folder() + QLatin1Char('/') +
                     QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(now * 1000)))
                         .toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss"));
    }
    // The age is tested only when a block is written, and the part number rises by one however
    // long the gap. With an interval of 3600 s, a write at an age of 3600 s stays in the part and
    // one at 9000 s starts the next.
    if (now - creation > interval_seconds) {
        header = true;
        creation = now;
        ++suffix;
    }
    const QString name = QStringLiteral("%1.%2.csv").arg(*prefix).arg(suffix);

    QByteArray text;
    if (header) text += csv_row(HEADER);
    const int rows = std::min(backlog_counter, size());
    if (rows < backlog_counter)
        juvlog::warning(logger(), QStringLiteral("%1 samples were dropped before they could be "
                                                 "written to the data log.")
                                      .arg(backlog_counter - rows));
    // Carried rows were taken before anything now in sample_values, so they go first to keep the
    // file in order.
    for (int i = 0; i < carried(); ++i)
        text += csv_row({shortest_decimal(carried_[0][i]), shortest_decimal(carried_[1][i]),
                         shortest_decimal(carried_[2][i])});
    for (int i = size() - rows; i < size(); ++i)
        text +=
            csv_row({shortest_decimal(sample_values[0][i]), shortest_decimal(sample_values[1][i]),
                     shortest_decimal(sample_values[2][i])});

    try {
        append_whole(name, text);
    } catch (const DataLogError& e) {
        juvlog::error(logger(), error_text(e));
        throw;
    }
    if (filename != name)
        juvlog::info(logger(),
                     QStringLiteral("Data log file: %1").arg(QFileInfo(name).absoluteFilePath()));
    // Storing a default prefix too gives later parts the same time stamp with only a new number.
    filename_prefix = prefix;
    filename_suffix = suffix;
    file_creation_time = creation;
    filename = name;
    backlog_counter = 0;
    const int written = carried() + rows;
    for (auto& row : carried_) row.clear();
    return written;
}

void KPXLog::append_whole(const QString& path, const QByteArray& text) {
    const auto failure = [&path](const QString& reason) {
        return DataLogError(QStringLiteral("Cannot write data log file %1: %2")
                                .arg(QFileInfo(path).absoluteFilePath(), reason));
    };
    // Looked up before the open, which creates a missing file. QFileInfo::exists() follows links
    // and is false for a dangling one, hence the separate link test.
    const bool existed = QFileInfo(path).isSymLink() || QFileInfo::exists(path);
    // Unbuffered, so that each write's outcome is known here and not at close.
    QFile file;
    if (const int error = open_for_append(file, path)) {
        throw failure(error == ELOOP
                          ? QStringLiteral("it is a symbolic link; choose another location")
                          : QString::fromLocal8Bit(std::strerror(error)));
    }
    const qint64 before = file.size();
    qint64 done = 0;
    // A write may accept only part of the data, so the rest is offered again until all is taken or
    // a call makes no progress.
    while (done < text.size()) {
        const qint64 n = file.write(text.constData() + done, text.size() - done);
        if (n <= 0) break;
        done += n;
    }
    if (done == text.size()) return;

    // Take back a partial block, so that the retry writes each row once.
    QString reason = file.errorString();
    // A file that was there before is cut back to its old length, while one created by this call
    // is removed.
    bool undone = true;
    if (existed) {
        undone = file.resize(before);
    } else {
        file.close();
        undone = QFile::remove(path);
    }
    if (!undone && done > 0) reason += QStringLiteral(" (the file ends in a partial block)");
    throw failure(reason);
}
