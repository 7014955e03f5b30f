/*
 * Feeds SessionStateTracker sequences of console states and checks which observations yield a
 * diagnostic. A change is reported at once, a lasting state other than Interactive is repeated as
 * a reminder, and the remaining observations give nullopt. Time is counted in calls to observe, so
 * no test has to wait. The latest state can also be read through the shared state.
 */
#include "agent/desktop/session_state.h"

#include <gtest/gtest.h>

#include <tuple>

namespace jorv {
namespace {

using S = ConsoleSessionState;

// The reminder interval divided by the poll interval, rounded down but at least 1: 10/3 gives 3
// and 2/10 gives 1. A poll interval of 0 gives 5, the same as an interval of 2.
TEST(SessionStateTracker, ReminderRateFollowsPollAndReminderIntervals) {
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {{2, 10, 5}, {0, 10, 5}, {10, 2, 1}, {3, 10, 3}};
  for (auto [poll, reminder, expected] : cases) {
    EXPECT_EQ(SessionStateTracker(poll, reminder).reminder_after(), expected) << poll << "/" << reminder;
  }
}

TEST(SessionStateTracker, InteractiveConsoleNeverProducesDiagnostics) {
  SessionStateTracker tracker(2, 10);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(tracker.observe(S::Interactive), std::nullopt);
}

TEST(SessionStateTracker, PersistingLockIsReportedThenRemindedEveryFifthObservation) {
  SessionStateTracker tracker(2, 10);
  const SessionDiagnostic change{"session.locked", "warning", "Remote workstation is locked"};
  const SessionDiagnostic reminder{"session.locked", "warning", "Remote workstation is still locked"};
  EXPECT_EQ(tracker.observe(S::Locked), change);
  // Observation 1 was the change, so the reminders fall on 6 and 11; the second round shows that a
  // reminder restarts the count.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tracker.observe(S::Locked), std::nullopt) << round << "/" << i;
    EXPECT_EQ(tracker.observe(S::Locked), reminder) << round;
  }
}

TEST(SessionStateTracker, ChangesAreReportedAtOnceAndRestartTheCount) {
  SessionStateTracker tracker(2, 10);
  // These leave two repeats of Locked counted, so a count kept across the change would bring the
  // NoUser reminder early.
  tracker.observe(S::Locked);
  tracker.observe(S::Locked);
  tracker.observe(S::Locked);
  EXPECT_EQ(tracker.observe(S::NoUser),
            (SessionDiagnostic{"session.no_user", "warning",
                               "No interactive user is signed in on the remote workstation"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tracker.observe(S::NoUser), std::nullopt);
  EXPECT_EQ(tracker.observe(S::NoUser)->message, "Still no interactive user is signed in on the remote workstation");
  EXPECT_EQ(tracker.observe(S::SecureDesktop)->message, "Remote workstation is showing a UAC / secure desktop prompt");
  EXPECT_EQ(tracker.observe(S::Interactive),
            (SessionDiagnostic{"session.interactive", "info", "Remote desktop is active"}));
  EXPECT_EQ(tracker.observe(S::Interactive), std::nullopt);
}

TEST(SessionStateTracker, SharedStateShowsTheLatestObservationToAnotherHolder) {
  SessionStateTracker tracker(2, 10);
  std::shared_ptr<SharedSessionState> reader = tracker.shared_state();
  // The state is Interactive before anything is observed, so a first Interactive is no change.
  EXPECT_EQ(reader->load(), S::Interactive);
  for (S s : {S::Locked, S::Locked, S::SecureDesktop, S::NoUser, S::Interactive}) {
    tracker.observe(s);
    EXPECT_EQ(reader->load(), s) << debug_name(s);
  }
  EXPECT_EQ(debug_name(S::SecureDesktop), "SecureDesktop");
}

}  // namespace
}  // namespace jorv
