// Recognition of a recording while the key is still held, on one long-lived
// thread (dorv-predecode): each segment the streaming detector closes is
// recognised in order, and the decode run at the stop takes a kept text
// instead of recognising that segment again, when the same engine heard the
// segment at the same place of the recording with the same length. The
// texts are what the decode run would get itself: same samples, same
// recogniser. When nothing else waits, the audio after the last closed
// segment (the open part) is recognised too, only to be shown: the shown
// text is the closed segments' texts and then the open part's, reported to
// the worker as Command::Partial. Nothing ever waits for an open part's
// text: the stop drops it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asr.h"

namespace dorv::lib {

struct Shared;

// The segments waiting and the texts kept, of the one recording that is
// open at a time. Shared by the worker, dorv-predecode and the decode run.
class SegmentBook {
 public:
  // A new recording: everything of the previous one is forgotten. With
  // `show`, its shown text is reported and its open part may be recognised.
  void open(uint64_t recording, bool show);
  // The recording stopped: segments still waiting are left to the decode
  // run (it recognises them in order), an open part waiting is dropped and
  // one being recognised stops before its next window; a segment being
  // recognised finishes and its text is kept.
  void close(uint64_t recording);
  // Closed segment `index`, starting at sample `start` of the recording.
  void add(uint64_t recording, size_t index, int64_t start, std::vector<float> samples);
  // The open part after the first `closed` segments, to be shown; it waits
  // only while no segment does, and a newer one replaces it.
  void add_open(uint64_t recording, size_t closed, std::vector<float> samples);
  // Nothing waits or is being recognised.
  bool idle() const;

  // The kept text of segment `index` of `recording`, recognised by `engine`
  // from the samples [start, start + length); none otherwise (also for a
  // segment that failed).
  std::optional<std::string> find(uint64_t recording, size_t index, int64_t start, size_t length,
                                  const asr::AsrEngine* engine) const;

  // For dorv-predecode: the next job (a closed segment before an open
  // part; none once stopped). The job counts as running until done().
  struct Job {
    uint64_t recording = 0;
    size_t index = 0;  // a segment's index; for an open part, the segments before it
    int64_t start = 0;
    std::vector<float> samples;
    bool open = false;
  };
  std::optional<Job> next();
  void done();
  // Whether the job's text is still wanted (its recording may have stopped,
  // or a segment closed over the open part meanwhile).
  bool wanted(const Job& job) const;
  // Raised while an open part being recognised is no longer wanted.
  const std::atomic<bool>* open_cancel() const { return &open_cancel_; }
  // Keeps a segment's text (a failed one keeps none: the decode run tries
  // it itself).
  void keep(const Job& job, std::optional<std::string> text, const asr::AsrEngine* engine);
  // The text to show after `job`: the kept texts of the segments up to it,
  // then `open_text` for an open part. None when the recording shows
  // nothing (any more).
  std::optional<std::string> shown(const Job& job, const std::string& open_text) const;
  void stop();

 private:
  struct Kept {
    size_t index = 0;
    int64_t start = 0;
    size_t length = 0;
    std::string text;
    const asr::AsrEngine* engine = nullptr;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t recording_ = 0;  // the recording whose segments are kept
  bool open_ = false;       // ... and it still records
  bool show_ = false;       // ... and shows its text
  bool stopped_ = false;
  bool running_ = false;
  size_t closed_ = 0;  // segments added to the open recording
  std::deque<Job> queue_;
  std::optional<Job> open_part_;
  std::atomic<bool> open_cancel_{false};
  std::vector<Kept> kept_;  // in segment order
};

// The dorv-predecode thread over a book. Destroying it stops the thread
// without waiting: it may be waiting for the engine, and it holds its own
// references to everything it uses.
class Predecoder {
 public:
  explicit Predecoder(const std::shared_ptr<Shared>& shared);
  ~Predecoder();
  Predecoder(const Predecoder&) = delete;
  Predecoder& operator=(const Predecoder&) = delete;
  const std::shared_ptr<SegmentBook>& book() const { return book_; }

 private:
  std::shared_ptr<SegmentBook> book_ = std::make_shared<SegmentBook>();
  std::thread thread_;
};

}  // namespace dorv::lib
