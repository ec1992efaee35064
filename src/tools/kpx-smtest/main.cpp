// kpx-smtest: learns the single-mode peak pattern from one saved analyser scan and judges saved
// scans against it, with the same code the factory worker runs on the production line.
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cmath>
#include <cstdio>

#include "core/factory/single_mode_test.h"
#include "kpx_version.h"

namespace {

// Goes to standard output when help is asked for, and to standard error when no file is named.
void print_usage(FILE* out) {
    std::fputs(
        "Usage: kpx-smtest [--] MODEL_SCAN [SCAN ...]\n"
        "Learns the single-mode peak pattern from MODEL_SCAN and tests each SCAN (or\n"
        "MODEL_SCAN itself when none is given) for single-mode operation.\n"
        "Each file holds one analyser scan: numbers separated by white space or commas.\n"
        "Prints one line per tested scan:\n"
        "  FILE verdict=PASS|FAIL spacing=S offset=O shift=I max_residual=R\n"
        "S and O are the peak spacing and offset learnt from the model (samples), I the\n"
        "alignment shift of the model to the scan (negative past half the scan), R the\n"
        "largest residual among the judged samples (10 to n-11), uncapped. A scan with too little\n"
        "signal to judge fails with shift=0 and max_residual=nan.\n"
        "Exit status: 0 when every scan was tested, 1 when a file cannot be read or a\n"
        "scan's length differs from the model's, 2 when the model cannot be fitted.\n"
        "Numbers are printed with 12 significant digits.\n"
        "  --help      show this help\n"
        "  --version   show the version\n"
        "  --          ends the options: every later argument is a file name\n",
        out);
}

// Reads one scan file; on failure returns false with the reason.
bool read_scan(const QString& path, QVector<double>* scan, QString* reason) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    // readAll returns whatever it got and does not signal a failure itself, so the file's error
    // state is checked afterwards; otherwise a scan cut short by a read error could pass as a
    // complete one.
    const QString text = QString::fromUtf8(file.readAll());
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return false;
    }
    // The parser gives the reason for a text it cannot read; `scan` is then left as it was.
    const std::optional<QVector<double>> parsed = smtest::parse_scan_text(text, reason);
    if (!parsed) return false;
    *scan = *parsed;
    return true;
}

// 12 significant digits in every case, trailing zeros kept ("0.00000000000", not "0").
QByteArray decimal(double v) {
    // The # flag keeps the trailing zeros that %g would drop: 1.5 prints as 1.50000000000.
    return QString::asprintf("%#.12g", v).toLatin1();
}

}  // namespace

// Works in three passes: sort the arguments, read every file, then fit the first scan and judge
// the others against it. A FAIL verdict does not change the exit status, which tells only whether
// the tests could be made.
int main(int argc, char** argv) {
    QStringList files;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // After "--" even "--help" is a file name, so this test must come before the option
        // checks.
        if (options_ended) {
            files << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            options_ended = true;
            continue;
        }
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            print_usage(stdout);
            return 0;
        }
        if (arg == QLatin1String("--version")) {
            std::printf("kpx-smtest %s\n", KPX_VERSION);
            return 0;
        }
        // A single dash does not make an unknown option: -x is kept as a file name.
        if (arg.startsWith(QLatin1String("--"))) {
            std::fprintf(stderr, "kpx-smtest: unknown option %s\nTry 'kpx-smtest --help'.\n", argv[i]);
            return 1;
        }
        files << arg;
    }
    if (files.isEmpty()) {
        print_usage(stderr);
        return 1;
    }

    // All files are read before anything is fitted or printed, so one unreadable file ends the
    // program without a single verdict line. scans[i] belongs to files[i].
    QVector<QVector<double>> scans(files.size());
    for (int i = 0; i < files.size(); ++i) {
        QString reason;
        if (!read_scan(files[i], &scans[i], &reason)) {
            std::fprintf(stderr, "kpx-smtest: %s: %s\n", qPrintable(files[i]), qPrintable(reason));
            return 1;
        }
    }

    smtest::PeakFit fit;
    try {
        // Only the first scan teaches the pattern; the same fit serves every scan tested below.
        fit = smtest::fit_peaks(scans.front());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    const QVector<double> model = smtest::peak_model(scans.front().size(), fit);

    int status = 0;
    // With one file the loop starts at 0 and the model scan is tested against itself. With three
    // files it starts at 1 and tests the second and third.
    const int first = files.size() > 1 ? 1 : 0;
    for (int i = first; i < files.size(); ++i) {
        // A scan of another length is reported and skipped; the remaining ones are still tested,
        // and the exit status becomes 1.
        if (scans[i].size() != model.size()) {
            std::fprintf(stderr, "kpx-smtest: %s: %d samples, the model has %d\n",
                         qPrintable(files[i]), scans[i].size(), model.size());
            status = 1;
            continue;
        }
        const smtest::Verdict v = smtest::test_single_mode(scans[i], model, fit);
        // PASS needs a scan that was both judged and found single-mode. One that could not be
        // judged prints FAIL with nan in place of its residual. The temporary byte arrays live
        // until printf returns, so their pointers stay valid.
        std::printf("%s verdict=%s spacing=%s offset=%s shift=%d max_residual=%s\n",
                    qPrintable(files[i]), v.judged && v.single_mode ? "PASS" : "FAIL",
                    decimal(fit.spacing).constData(), decimal(fit.offset).constData(), v.shift,
                    v.judged ? decimal(v.max_residual).constData() : "nan");
    }
    return status;
}
