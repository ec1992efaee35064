// kpx-smtest as the factory engineer runs it: scan files in, one line per tested scan out,
// and the exit statuses of its contract.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/factory/single_mode_test.h"
#include "synthetic_scans.h"

namespace {

struct CliRun {
    int status = -1;
    QString out, err;
};

CliRun run(const QStringList& args, const QString& working_dir = QString()) {
    QProcess p;
    if (!working_dir.isEmpty()) p.setWorkingDirectory(working_dir);
    p.start(QStringLiteral(KPX_SMTEST_PATH), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// Digits of a printed number's mantissa, less leading zeros unless the number is zero.
int significant_digits(const QString& number) {
    QString digits =
        number.section(QRegularExpression("[eE]"), 0, 0).remove(QRegularExpression("[^0-9]"));
    if (number.toDouble() != 0.0) digits.remove(QRegularExpression("^0+"));
    return digits.size();
}

class SmtestCli : public ::testing::Test {
protected:
    QString save(const QString& name, const QVector<double>& scan, const QString& sep = " ") {
        QStringList fields;
        for (double v : scan) fields << QString::number(v, 'g', 17);
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fields.join(sep).toUtf8());
        return path;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(SmtestCli, PrintsOneLinePerScanWithTheWorkersNumbers) {
    scans::Peaks p;
    p.noise = 0.002;
    const QVector<double> model_scan = scans::make(p);
    scans::Peaks moved = p;
    moved.first += 180;
    scans::Peaks multi = p;
    multi.height = 1.2;
    multi.side_at = 298;
    multi.side_height = 0.8;
    const QString model = save("model.txt", model_scan);
    const QString shifted = save("shifted.csv", scans::make(moved, 4), ",");
    const QString side = save("multi.txt", scans::make(multi, 5), "\n");

    const CliRun r = run({model, shifted, side});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    const QStringList lines = r.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    static const QRegularExpression form(
        "^(\\S+) verdict=(PASS|FAIL) spacing=(\\S+) offset=(\\S+) shift=(-?\\d+) max_residual=(\\S+)$");
    const auto a = form.match(lines[0]);
    const auto b = form.match(lines[1]);
    ASSERT_TRUE(a.hasMatch()) << lines[0].toStdString();
    ASSERT_TRUE(b.hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(a.captured(1), shifted);
    EXPECT_EQ(a.captured(2), "PASS");
    EXPECT_EQ(b.captured(2), "FAIL");

    // The same numbers as the library gives (printed with enough digits to read back).
    const smtest::PeakFit fit = smtest::fit_peaks(model_scan);
    EXPECT_NEAR(a.captured(3).toDouble(), fit.spacing, 1e-8 * fit.spacing);
    EXPECT_NEAR(a.captured(4).toDouble(), fit.offset, 1e-8 * std::abs(fit.offset));
    const smtest::Verdict v =
        smtest::test_single_mode(scans::make(moved, 4), smtest::peak_model(p.n, fit), fit);
    EXPECT_EQ(a.captured(5).toInt(), v.shift);
    // The largest judged residual, before the cap that only the plotted curve has.
    const smtest::Verdict vm =
        smtest::test_single_mode(scans::make(multi, 5), smtest::peak_model(p.n, fit), fit);
    EXPECT_GT(vm.max_residual, 5.0);
    EXPECT_NEAR(b.captured(6).toDouble(), vm.max_residual, 1e-9 * vm.max_residual);

    // Alone, the model scan is tested against itself; a "--" ends the options, so a file
    // whose name begins with "--" is a scan too. Nothing is left above the baseline: a zero.
    ASSERT_TRUE(QFile::copy(model, dir.filePath("--model.txt")));
    const CliRun self = run({"--", "--model.txt"}, dir.path());
    EXPECT_EQ(self.status, 0) << self.err.toStdString();
    const auto c = form.match(self.out.trimmed());
    ASSERT_TRUE(c.hasMatch()) << self.out.toStdString();
    EXPECT_EQ(c.captured(1), "--model.txt");
    EXPECT_EQ(c.captured(2), "PASS");
    EXPECT_EQ(c.captured(6).toDouble(), 0.0);

    // Every number with at least 9 significant digits, a zero included.
    for (const auto& m : {a, b, c}) {
        for (int field : {3, 4, 6}) {
            const QString text = m.captured(field);
            EXPECT_GE(significant_digits(text), 9) << text.toStdString();
        }
    }
}

TEST_F(SmtestCli, ExitStatusesAndMessages) {
    scans::Peaks one;
    one.spacing = 1200;
    one.first = 500;
    const CliRun no_fit = run({save("one.txt", scans::make(one))});
    EXPECT_EQ(no_fit.status, 2);
    EXPECT_EQ(no_fit.err.trimmed(), "Not enough peaks detected");
    EXPECT_TRUE(no_fit.out.isEmpty());

    const QString good = save("good.txt", scans::make(scans::Peaks{}));
    const CliRun missing = run({good, dir.filePath("absent.txt")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.contains(dir.filePath("absent.txt")));
    EXPECT_TRUE(missing.out.isEmpty());

    QFile junk(dir.filePath("junk.txt"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("0.1 0.2 zero 0.4");
    junk.close();
    const CliRun not_numbers = run({good, junk.fileName()});
    EXPECT_EQ(not_numbers.status, 1);
    EXPECT_TRUE(not_numbers.err.contains("junk.txt"));
    EXPECT_TRUE(not_numbers.err.contains("zero"));

    const CliRun wrong_length = run({good, save("short.txt", scans::make(scans::Peaks{}).mid(0, 900))});
    EXPECT_EQ(wrong_length.status, 1);
    EXPECT_TRUE(wrong_length.err.contains("short.txt"));

    const CliRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: kpx-smtest [--] MODEL_SCAN [SCAN ...]"));
    EXPECT_EQ(run({}).status, 1);
}
