/*
 * Drives the state machine with invented instants around t0, so deadlines are checked at their
 * exact edge without any waiting. Each test builds its own machines and brings them into a phase
 * through the ordinary calls or by writing `phase` directly. Both the returned Action and the
 * public fields are checked, since a caller works with both.
 */
#include "session.h"

#include <gtest/gtest.h>

namespace dorv::session {
namespace {

using namespace std::chrono_literals;
using Kind = Action::Kind;

// An arbitrary origin; only the distances from it matter.
const Instant t0{std::chrono::seconds(1000)};

TEST(SessionMachine, DownStartsOnlyFromIdle) {
  Machine m;
  EXPECT_EQ(m.down(t0).kind, Kind::Start);
  EXPECT_EQ(m.phase, Phase::Starting);
  EXPECT_EQ(m.session, 1u);
  EXPECT_EQ(m.generation, 1u);
  EXPECT_EQ(m.start_deadline, t0 + 60ms);
  // A second press while not idle changes nothing.
  for (Phase p : {Phase::Starting, Phase::Listening, Phase::Processing, Phase::Inserting}) {
    // Only the phase is overwritten, so the counters stay at 1 and a refused press that still
    // raised one would show.
    m.phase = p;
    EXPECT_EQ(m.down(t0).kind, Kind::Nothing);
    EXPECT_EQ(m.session, 1u);
    EXPECT_EQ(m.generation, 1u);
  }
}

// The deadline itself counts as reached: 59 ms after the press is still Starting, 60 ms is
// Listening.
TEST(SessionMachine, StartingBecomesListeningAtTheDeadline) {
  Machine m;
  (void)m.down(t0);
  EXPECT_EQ(m.tick(t0 + 59ms).kind, Kind::Nothing);
  EXPECT_EQ(m.phase, Phase::Starting);
  EXPECT_EQ(m.tick(t0 + 60ms).kind, Kind::Listening);
  EXPECT_EQ(m.phase, Phase::Listening);
  EXPECT_FALSE(m.start_deadline);
  // Without a deadline starting turns at once.
  Machine n;
  n.phase = Phase::Starting;
  EXPECT_EQ(n.tick(t0).kind, Kind::Listening);
}

// The early release only leaves a flag, so the test calls begin_processing itself, as the
// machine's caller has to. Each machine has counted one session, so both give "t1-1"; the
// different processing times are not part of an Action and do not disturb the comparison.
TEST(SessionMachine, EarlyReleaseGivesTheSameTaskAsADirectOne) {
  Machine early;
  (void)early.down(t0);
  EXPECT_EQ(early.up(t0 + 10ms).kind, Kind::Nothing);
  EXPECT_TRUE(early.release_pending);
  EXPECT_EQ(early.phase, Phase::Starting);
  EXPECT_EQ(early.tick(t0 + 60ms).kind, Kind::Listening);
  Action a = early.begin_processing(t0 + 60ms);

  Machine direct;
  (void)direct.down(t0);
  (void)direct.tick(t0 + 60ms);
  Action b = direct.up(t0 + 500ms);
  EXPECT_EQ(a, (Action{Kind::Process, "t1-1"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(direct.phase, Phase::Processing);
  EXPECT_EQ(direct.processing_since, t0 + 500ms);
  EXPECT_EQ(direct.task, "t1-1");
}

// Only Starting may record a release; in these phases both the flag and the phase must stay as
// they were.
TEST(SessionMachine, UpDoesNothingOutsideStartingAndListening) {
  for (Phase p : {Phase::Idle, Phase::Processing, Phase::Inserting}) {
    Machine m;
    m.phase = p;
    EXPECT_EQ(m.up(t0).kind, Kind::Nothing);
    EXPECT_EQ(m.phase, p);
    EXPECT_FALSE(m.release_pending);
  }
}

TEST(SessionMachine, StallNeedsMoreThanSixtySeconds) {
  Machine m;
  (void)m.begin_retry(t0);
  // Exactly 60 s is still allowed because the stall check is strict; one nanosecond more ends it.
  EXPECT_EQ(m.tick(t0 + 60s).kind, Kind::Nothing);
  EXPECT_EQ(m.phase, Phase::Processing);
  EXPECT_EQ(m.tick(t0 + 60s + 1ns), (Action{Kind::DecodeStalled, "t1-1"}));
  EXPECT_EQ(m.phase, Phase::Idle);
  EXPECT_FALSE(m.processing_since);
  EXPECT_EQ(m.task, "t1-1");  // kept: a late outcome is recognised by it
}

// Refused calls must not use up a number, so the first accepted retry is still "t1-1". Writing
// Idle by hand ends that session without touching the counters, which makes the next one "t2-2".
TEST(SessionMachine, RetryOnlyFromIdleAndAlwaysANewTask) {
  Machine m;
  for (Phase p : {Phase::Starting, Phase::Listening, Phase::Processing, Phase::Inserting}) {
    m.phase = p;
    EXPECT_EQ(m.begin_retry(t0).kind, Kind::Nothing);
    EXPECT_EQ(m.session, 0u);
  }
  m.phase = Phase::Idle;
  EXPECT_EQ(m.begin_retry(t0), (Action{Kind::Process, "t1-1"}));
  m.phase = Phase::Idle;
  EXPECT_EQ(m.begin_retry(t0), (Action{Kind::Process, "t2-2"}));
}

// Three complete rounds leave both counters at 3, and the fourth press raises each to 4.
TEST(SessionMachine, FourthSessionIsT4_4) {
  Machine m;
  for (int i = 0; i < 3; ++i) {
    (void)m.down(t0);
    (void)m.tick(t0 + 60ms);
    (void)m.up(t0 + 1s);
    m.phase = Phase::Idle;
  }
  (void)m.down(t0);
  (void)m.tick(t0 + 60ms);
  EXPECT_EQ(m.up(t0 + 1s).task, "t4-4");
}

// The wait runs from the commit, not from the start of processing: committed at t0 + 1 s, it ends
// at t0 + 7 s. Unlike the stall check, the deadline itself already counts. The last tick shows
// that the time-out is reported once.
TEST(SessionMachine, CommitSubmitWaitsSixSecondsForTheReport) {
  Machine m;
  (void)m.begin_retry(t0);
  m.commit_submit(t0 + 1s);
  EXPECT_EQ(m.phase, Phase::Inserting);
  EXPECT_EQ(m.submit_task, "t1-1");
  EXPECT_FALSE(m.processing_since);
  EXPECT_EQ(m.tick(t0 + 7s - 1ns).kind, Kind::Nothing);
  EXPECT_EQ(m.tick(t0 + 7s), (Action{Kind::SubmitTimeout, "t1-1"}));
  EXPECT_EQ(m.phase, Phase::Idle);
  EXPECT_FALSE(m.submit_task);
  EXPECT_EQ(m.tick(t0 + 8s).kind, Kind::Nothing);
}

// A press while inserting: the report is awaited elsewhere, so the next
// session never times out on the old task.
TEST(SessionMachine, LettingTheSubmitGoLeavesIdleWithNothingAwaited) {
  Machine m;
  (void)m.down(t0);
  (void)m.tick(t0 + 60ms);
  for (Phase p : {Phase::Idle, Phase::Starting, Phase::Listening, Phase::Processing}) {
    m.phase = p;
    EXPECT_FALSE(m.let_submit_go()) << phase_name(p);
    EXPECT_EQ(m.phase, p);
  }
  // up looks only at the phase, so setting it is enough to go on; the counters still stand at 1
  // from the press above.
  m.phase = Phase::Listening;
  (void)m.up(t0 + 1s);
  m.commit_submit(t0 + 2s);
  std::optional<Machine::Awaited> awaited = m.let_submit_go();
  ASSERT_TRUE(awaited);
  EXPECT_EQ(awaited->task, "t1-1");
  EXPECT_EQ(awaited->deadline, t0 + 8s);
  EXPECT_EQ(m.phase, Phase::Idle);
  EXPECT_FALSE(m.submit_task);
  EXPECT_EQ(m.down(t0 + 2s).kind, Kind::Start);
  EXPECT_EQ(m.tick(t0 + 2s + 60ms).kind, Kind::Listening);
  // This is past the old deadline of t0 + 8 s, and the new session goes on listening.
  EXPECT_EQ(m.tick(t0 + 9s).kind, Kind::Nothing);
  EXPECT_EQ(m.phase, Phase::Listening);
}

// Without a task there is no report to wait for, so Inserting is not entered. The processing start
// is cleared all the same, because commit_submit resets it before it looks at the task.
TEST(SessionMachine, CommitSubmitWithoutTaskKeepsThePhase) {
  Machine m;
  m.phase = Phase::Processing;
  m.processing_since = t0;
  m.commit_submit(t0);
  EXPECT_EQ(m.phase, Phase::Processing);
  EXPECT_FALSE(m.submit_task);
  EXPECT_FALSE(m.processing_since);
}

TEST(SessionMachine, PhaseNames) {
  EXPECT_EQ(phase_name(Phase::Idle), "idle");
  EXPECT_EQ(phase_name(Phase::Starting), "starting");
  EXPECT_EQ(phase_name(Phase::Listening), "listening");
  EXPECT_EQ(phase_name(Phase::Processing), "processing");
  EXPECT_EQ(phase_name(Phase::Inserting), "inserting");
}

}  // namespace
}  // namespace dorv::session
