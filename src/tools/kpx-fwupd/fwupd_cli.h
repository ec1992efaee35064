#pragma once
// kpx-fwupd's work: connect, read the unit, open the package, upload and activate the chosen
// components with the updater's own code, and report on the terminal.
#include <QString>
#include <QStringList>
#include <cstdio>

namespace fwupd_cli {

enum Status { Ok = 0, Failed = 1, Usage = 2, Unverified = 3, Interrupted = 4 };

struct Options {
    QString address;
    QString package;
    QStringList components;  // empty: what "Update all" would pick
    double restart_timeout = 90;
};

// Reads the arguments after the program name. Returns Ok to run, Usage after a message on
// `err`, or -1 when --help or --version has been printed on `out`.
int parse(const QStringList& args, Options* options, FILE* out, FILE* err);

int run(const Options& options, FILE* out, FILE* err);

}  // namespace fwupd_cli
