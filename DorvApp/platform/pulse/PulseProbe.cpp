/*
 * Runs a PulseAudio main loop by hand on the calling thread until the source list has ended, the
 * connection has failed or the deadline has passed. Once the context is ready, the state callback
 * asks for the list, and the source callback counts into a Probe on the caller's stack. The loop
 * checks the Probe's flags between rounds, and the result is derived from them after teardown.
 */
#include "platform/pulse/PulseProbe.h"

#include <pulse/pulseaudio.h>

#include <chrono>

namespace dorv::platform::pulse {
namespace {

struct Probe {
  bool done = false;
  bool failed = false;
  int sources = 0;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* p = static_cast<Probe*>(data);
  if (eol) {
    p->done = true;
    return;
  }
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) ++p->sources;
}

void onState(pa_context* c, void* data) {
  auto* p = static_cast<Probe*>(data);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      // Dropping the reference does not cancel the request; onSource is still called for it.
      if (pa_operation* op = pa_context_get_source_info_list(c, onSource, p)) pa_operation_unref(op);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      p->failed = true;
      break;
    default:
      break;
  }
}

}  // namespace

SoundServer probeSoundServer(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return SoundServer::unreachable;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Dorv");
  Probe probe;
  if (context) {
    pa_context_set_state_callback(context, onState, &probe);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) probe.failed = true;
    while (!probe.done && !probe.failed) {
      // Each round gets what remains of one deadline, so frequent events cannot stretch the wait:
      // with 300 ms and 120 ms gone, the poll gets 180000 microseconds.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0) {
        probe.failed = true;
      }
    }
    // Detached before disconnecting: the change to TERMINATED would otherwise reach onState, set
    // failed and turn a timeout from unanswered into unreachable.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  if (!probe.done) return context && !probe.failed ? SoundServer::unanswered : SoundServer::unreachable;
  return probe.sources > 0 ? SoundServer::hasSource : SoundServer::noSource;
}

}  // namespace dorv::platform::pulse
