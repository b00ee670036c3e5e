/*
 * Moves a dictation through its phases by comparing stored deadlines with the instant passed in;
 * nothing here sleeps or reads a clock. The usual path is down, tick, up and commit_submit, and
 * each returned Action tells the caller what to do next. Time-outs are noticed only when tick is
 * called, so it has to be called repeatedly.
 */
#include "session.h"

#include "util.h"

namespace dorv::session {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Starting:
      return "starting";
    case Phase::Listening:
      return "listening";
    case Phase::Processing:
      return "processing";
    case Phase::Inserting:
      return "inserting";
  }
  return "idle";
}

std::string Machine::task_id() const {
  return util::cat("t", std::to_string(session), "-", std::to_string(generation));
}

Action Machine::down(Instant now) {
  if (phase != Phase::Idle) return Action::nothing();
  ++session;
  ++generation;
  release_pending = false;
  phase = Phase::Starting;
  start_deadline = now + kStartDelay;
  return {Action::Kind::Start, {}};
}

Action Machine::up(Instant now) {
  switch (phase) {
    case Phase::Starting:
      // The phase stays Starting and no method here reads the flag: the caller checks it once tick
      // has reported Listening, then calls begin_processing.
      release_pending = true;
      return Action::nothing();
    case Phase::Listening:
      return begin_processing(now);
    default:
      return Action::nothing();
  }
}

Action Machine::begin_processing(Instant now) {
  phase = Phase::Processing;
  processing_since = now;
  // The counters are not raised here; the id is new because down or begin_retry raised them first.
  task = task_id();
  return {Action::Kind::Process, *task};
}

Action Machine::begin_retry(Instant now) {
  if (phase != Phase::Idle) return Action::nothing();
  ++session;
  ++generation;
  return begin_processing(now);
}

void Machine::commit_submit(Instant now) {
  processing_since.reset();
  if (!task) return;
  // Copied, so `task` still names the result after `submit_task` is cleared.
  submit_task = *task;
  phase = Phase::Inserting;
  submit_deadline = now + kSubmitTimeout;
}

std::optional<Machine::Awaited> Machine::let_submit_go() {
  if (phase != Phase::Inserting) return std::nullopt;
  phase = Phase::Idle;
  std::optional<Awaited> awaited;
  if (submit_task && submit_deadline) awaited = Awaited{std::move(*submit_task), *submit_deadline};
  submit_task.reset();
  submit_deadline.reset();
  return awaited;
}

Action Machine::tick(Instant now) {
  switch (phase) {
    case Phase::Starting:
      // A missing deadline counts as reached, so Starting cannot get stuck; the other two phases
      // do not time out without theirs.
      if (!start_deadline || now >= *start_deadline) {
        start_deadline.reset();
        phase = Phase::Listening;
        return {Action::Kind::Listening, {}};
      }
      break;
    case Phase::Processing:
      if (task && processing_since && now - *processing_since > stall_timeout) {
        processing_since.reset();
        phase = Phase::Idle;
        return {Action::Kind::DecodeStalled, *task};
      }
      break;
    case Phase::Inserting:
      if (submit_task && submit_deadline && now >= *submit_deadline) {
        // Taken out before the reset, because the returned action still needs the id.
        std::string t = std::move(*submit_task);
        submit_task.reset();
        phase = Phase::Idle;
        return {Action::Kind::SubmitTimeout, std::move(t)};
      }
      break;
    default:
      break;
  }
  return Action::nothing();
}

}  // namespace dorv::session
