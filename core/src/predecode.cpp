#include "predecode.h"

#include <algorithm>
#include <exception>

#include "shared.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

void SegmentBook::open(uint64_t recording) {
  std::lock_guard<std::mutex> l(m_);
  recording_ = recording;
  open_ = true;
  queue_.clear();
  kept_.clear();
}

void SegmentBook::close(uint64_t recording) {
  std::lock_guard<std::mutex> l(m_);
  if (recording != recording_) return;
  open_ = false;
  queue_.clear();
}

void SegmentBook::add(uint64_t recording, size_t index, std::vector<float> samples) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!open_ || recording != recording_) return;
    queue_.push_back(Job{recording, index, std::move(samples)});
  }
  cv_.notify_all();
}

std::optional<std::string> SegmentBook::find(uint64_t recording, size_t index, std::span<const float> samples,
                                             const asr::AsrEngine* engine) const {
  std::lock_guard<std::mutex> l(m_);
  if (recording != recording_) return std::nullopt;
  for (const Kept& k : kept_)
    if (k.index == index && k.engine == engine &&
        std::equal(k.samples.begin(), k.samples.end(), samples.begin(), samples.end()))
      return k.text;
  return std::nullopt;
}

std::optional<SegmentBook::Job> SegmentBook::next() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return stopped_ || !queue_.empty(); });
  if (stopped_) return std::nullopt;
  Job j = std::move(queue_.front());
  queue_.pop_front();
  return j;
}

bool SegmentBook::wanted(uint64_t recording) const {
  std::lock_guard<std::mutex> l(m_);
  return !stopped_ && open_ && recording == recording_;
}

void SegmentBook::keep(Job job, std::string text, const asr::AsrEngine* engine) {
  std::lock_guard<std::mutex> l(m_);
  if (job.recording != recording_) return;
  kept_.push_back(Kept{job.index, std::move(job.samples), std::move(text), engine});
}

void SegmentBook::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

Predecoder::Predecoder(const std::shared_ptr<Shared>& shared) {
  // The shared state is held only while a segment is recognised: a thread
  // left waiting for work must not keep a freed core's state (and its
  // configuration directory's lock) alive.
  thread_ = spawn_named("dorv-predecode", [weak = std::weak_ptr<Shared>(shared), book = book_] {
    while (auto job = book->next()) {
      std::shared_ptr<Shared> sh = weak.lock();
      if (!sh) return;
      try {
        // The engine is taken before the last look: a stop that came
        // meanwhile no longer wants this segment, and its decode may be
        // waiting for the engine.
        auto engine = sh->engine.lock();
        if (!book->wanted(job->recording)) continue;
        const asr::AsrEngine* heard_by = engine->get();
        auto text = (*engine)->transcribe(job->samples, static_cast<int32_t>(kRate));
        // A failure is not kept: the decode run recognises that segment
        // itself and reports what it gets.
        if (text) book->keep(std::move(*job), std::move(*text), heard_by);
      } catch (const std::exception& e) {
        // A lock poisoned elsewhere: nothing is kept, the decode does it all.
        util::log_line(std::string("[dorv] 分段预识别线程内部错误：") + e.what());
        return;
      }
    }
  });
}

Predecoder::~Predecoder() {
  book_->stop();
  if (thread_.joinable()) thread_.detach();
}

}  // namespace dorv::lib
