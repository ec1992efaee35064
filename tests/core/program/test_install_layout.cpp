// Where a program finds its data and writes its logs: installed, relocated and development
// trees built on disk.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/program/install_layout.h"

namespace {

struct Tree {
    QTemporaryDir root;
    QString path(const QString& relative) const { return root.filePath(relative); }
    QString make(const QString& relative) const {
        EXPECT_TRUE(QDir().mkpath(path(relative)));
        return path(relative);
    }
};

LayoutInputs inputs(const Tree& t, const QString& exe_dir, const QString& state = QString()) {
    return {exe_dir, t.path("src/build"), t.path("src/resources"), state, t.path("home")};
}

}  // namespace

TEST(InstallLayout, InstalledTreeReadsShareAndLogsInTheStateFolder) {
    Tree t;
    // A tree unpacked anywhere: PREFIX/bin and PREFIX/share/kpx-suite.
    const QString bin = t.make("opt/x/usr/bin");
    t.make("opt/x/usr/share/kpx-suite");
    const ProgramLayout layout = program_layout(inputs(t, bin));
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.data_dir, t.path("opt/x/usr/share/kpx-suite"));
    EXPECT_EQ(layout.log_dir, t.path("home/.local/state/kpx-suite/logs"));

    // XDG_STATE_HOME moves the logs when it is absolute and is ignored when it is not.
    EXPECT_EQ(program_layout(inputs(t, bin, t.path("state"))).log_dir,
              t.path("state/kpx-suite/logs"));
    EXPECT_EQ(program_layout(inputs(t, bin, "relative/state")).log_dir,
              t.path("home/.local/state/kpx-suite/logs"));
}

TEST(InstallLayout, DevelopmentRunUsesTheSourceTreeAndDotLogs) {
    Tree t;
    const QString bin = t.make("src/build/src/kpx_app");
    const ProgramLayout layout = program_layout(inputs(t, bin, t.path("state")));
    EXPECT_FALSE(layout.installed);
    EXPECT_EQ(layout.data_dir, t.path("src/resources"));
    EXPECT_EQ(layout.log_dir, "logs");
    // A folder whose name only starts like the build tree's is not inside it.
    EXPECT_TRUE(program_layout(inputs(t, t.make("src/build-other/bin"))).installed);
}

TEST(InstallLayout, TreeInstalledInsideTheBuildTreeCountsAsInstalled) {
    Tree t;
    const QString bin = t.make("src/build/stage/bin");
    t.make("src/build/stage/share/kpx-suite");
    const ProgramLayout layout = program_layout(inputs(t, bin));
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.data_dir, t.path("src/build/stage/share/kpx-suite"));
}

TEST(InstallLayout, ProgramOutsideTheBuildTreeWithoutDataStillLooksInShare) {
    // A lone kpx-tango from its own package: no share/kpx-suite, yet no source tree either.
    Tree t;
    const QString bin = t.make("usr/bin");
    const ProgramLayout layout = program_layout(inputs(t, bin));
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.data_dir, t.path("usr/share/kpx-suite"));
}
