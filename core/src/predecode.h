// Recognition of a recording's segments while the key is still held: each
// segment the streaming detector closes is recognised in order on one
// long-lived thread (dorv-predecode), and the decode run at the stop takes a
// kept text instead of recognising that segment again, when the segment's
// samples are identical and the same engine heard them. The texts are what
// the decode run would get itself: same samples, same recogniser.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // A new recording: everything of the previous one is forgotten.
  void open(uint64_t recording);
  // The recording stopped: segments still waiting are not recognised.
  void close(uint64_t recording);
  void add(uint64_t recording, size_t index, std::vector<float> samples);

  // The kept text of segment `index` of `recording`, recognised by `engine`
  // from exactly `samples`; none otherwise (also for a segment that failed).
  std::optional<std::string> find(uint64_t recording, size_t index, std::span<const float> samples,
                                  const asr::AsrEngine* engine) const;

  // For dorv-predecode: the next segment to recognise (none once stopped),
  // and its text.
  struct Job {
    uint64_t recording = 0;
    size_t index = 0;
    std::vector<float> samples;
  };
  std::optional<Job> next();
  // Whether `recording` still takes texts (it may have stopped meanwhile).
  bool wanted(uint64_t recording) const;
  void keep(Job job, std::string text, const asr::AsrEngine* engine);
  void stop();

 private:
  struct Kept {
    size_t index = 0;
    std::vector<float> samples;
    std::string text;
    const asr::AsrEngine* engine = nullptr;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t recording_ = 0;  // the recording whose segments are kept
  bool open_ = false;       // ... and it still records
  bool stopped_ = false;
  std::deque<Job> queue_;
  std::vector<Kept> kept_;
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
