// The decode run of a stopped recording, on the long-lived dorv-decode
// thread: it runs on the calling thread and touches only the shared state's
// handles.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "config.h"
#include "predecode.h"
#include "profiles.h"
#include "shared.h"
#include "vad.h"

namespace dorv::lib {

// Everything one dorv-decode run needs, copied at the stop.
struct DecodeJob {
  config::Config cfg;
  std::string task;
  std::vector<float> samples;  // the recording, gained and padded; may be empty
  // The detector that heard the recording come in, when `samples` are that
  // very recording (nothing dropped or gained): it cuts them.
  std::optional<vad::Stream> stream;
  // With the stream: the texts its closed segments got while recording.
  std::shared_ptr<SegmentBook> book;
  uint64_t book_recording = 0;
  std::string app;           // the foreground application, for the polish
  profiles::Row profile;     // the active polish profile
  bool voice_lock = false;   // audio.voice_lock on and a voice print stored
  bool source_lock = false;  // audio.source_lock on and the speaker model present
  uint64_t recording_ms = 0;
};

// The decode run: segmentation, recognition, the fault-injection hook,
// hotword rules, punctuation and the polish. A poisoned engine or hotword
// lock throws Fault.
DecodeOutcome decode_run(Shared& sh, DecodeJob job);

// The dorv-decode thread: it waits for a job, runs it and sends its
// outcome as Command::DecodeDone; a job posted while one runs waits for it.
// Destroying it stops the thread without waiting: a run may be waiting for
// the engine, and the thread holds the shared state only while it runs.
class DecodeThread {
 public:
  explicit DecodeThread(const std::shared_ptr<Shared>& shared);  // std::system_error when it cannot start
  ~DecodeThread();
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;
  void post(DecodeJob job);
  // A run is under way (a stalled one, say): a job posted now would wait.
  bool busy() const;

 private:
  struct Queue {
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<DecodeJob> jobs;
    bool running = false;
    bool stopped = false;
  };
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::thread thread_;
};

}  // namespace dorv::lib
