#pragma once
// Where a program finds its data files and writes its logs. An installed program (its
// executable in PREFIX/bin with PREFIX/share/kpx-suite beside, or anywhere outside the build
// tree) reads PREFIX/share/kpx-suite and logs under the user's state folder; a development run
// (the executable inside the build tree) reads the source tree's resources and logs to ./logs.
#include <QString>

struct ProgramLayout {
    bool installed = false;
    QString data_dir;  // the icon, logo and busy animation
    QString log_dir;   // the folder of the log files (relative: below the working directory)
};

// The folder names below PREFIX/share and the state folder.
inline constexpr char KPX_DATA_NAME[] = "kpx-suite";

struct LayoutInputs {
    QString exe_dir;           // canonical folder of the running executable
    QString build_tree;        // the build tree this program was compiled in
    QString source_resources;  // the source tree's resources folder
    QString xdg_state_home;    // $XDG_STATE_HOME (ignored unless absolute)
    QString home;              // the user's home folder
};

ProgramLayout program_layout(const LayoutInputs& in);

// The layout of the running program (computed once).
const ProgramLayout& this_program_layout();
