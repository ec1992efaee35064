// Which drops of the lock are the driver's losses: sequences of lock codes, operator actions
// and event-log relocks, each with the losses it must count and whether the notice shows a
// relock.
#include <gtest/gtest.h>

#include <QDateTime>
#include <vector>

#include "kpx_app/lock_watch.h"

namespace {

// One event fed to a LockWatch. The code field is read for Kind::Code alone, so the four constants
// below leave it at 0.
struct Step {
    enum Kind { Code, OperatorLock, OperatorUnlock, RelockInLog, Acknowledge } kind;
    int code = 0;
};

Step code(int c) { return {Step::Code, c}; }
const Step lock{Step::OperatorLock};
const Step unlock{Step::OperatorUnlock};
const Step relock_in_log{Step::RelockInLog};
const Step acknowledge{Step::Acknowledge};

// The expected state after the last step. The relocked field is compared only when notice is true,
// so its value in a row without a notice checks nothing.
struct Case {
    const char* name;
    std::vector<Step> steps;
    int losses;
    bool notice;
    bool relocked;
};

}  // namespace

TEST(LockWatch, CountsTheDriversLossesOnly) {
    // In the row where the driver relocks, the codes run 10, 2, 10 and never reach 0, so the one
    // expected loss can come only from the log entry. In the rows with both a log entry and code
    // 0, either order must still give 1.
    const Case cases[] = {
        {"locked, then the code drops", {lock, code(2), code(10), code(0)}, 1, true, false},
        {"the operator's unlock", {lock, code(2), code(10), unlock, code(0)}, 0, false, false},
        {"the driver relocks: only its log tells",
         {lock, code(10), relock_in_log, code(2), code(10)}, 1, true, true},
        {"a drop the log then reports is one loss",
         {lock, code(10), code(0), relock_in_log, code(2), code(10)}, 1, true, true},
        {"the log's relock before the drop shows is one loss",
         {lock, code(10), relock_in_log, code(0), code(2), code(10)}, 1, true, true},
        {"the operator's lock after a loss is no relock",
         {lock, code(10), code(0), lock, code(2), code(10)}, 1, true, false},
        {"acknowledged, then lost again",
         {lock, code(10), code(0), acknowledge, lock, code(10), code(0)}, 2, true, false},
        {"acknowledged", {lock, code(10), code(0), acknowledge}, 1, false, false},
        {"an unlock before any lock does not hide the next loss",
         {unlock, code(0), lock, code(10), code(0)}, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockWatch watch;
        QDateTime t = QDateTime::currentDateTime();
        for (const Step& s : c.steps) {
            // Each step gets a later time than the one before, also the steps that pass no time
            // on.
            t = t.addSecs(1);
            switch (s.kind) {
                case Step::Code: watch.lock_code(s.code, t); break;
                case Step::OperatorLock: watch.operator_locked(); break;
                case Step::OperatorUnlock: watch.operator_unlocked(); break;
                case Step::RelockInLog: watch.relock_reported(t); break;
                case Step::Acknowledge: watch.acknowledge(); break;
            }
        }
        EXPECT_EQ(watch.losses(), c.losses);
        // An assertion, not an expectation, because the lines below dereference the optional.
        ASSERT_EQ(watch.notice().has_value(), c.notice);
        if (c.notice) {
            EXPECT_EQ(watch.notice()->relocked_at.has_value(), c.relocked);
            // Acknowledging clears the notice but not the count: after a loss, an acknowledgement
            // and a second loss, the new notice must say 2.
            EXPECT_EQ(watch.notice()->losses, c.losses);
        }
    }
}
