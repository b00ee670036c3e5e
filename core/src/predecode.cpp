#include "predecode.h"

#include <algorithm>
#include <exception>

#include "pipeline.h"
#include "shared.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

using Clock = std::chrono::steady_clock;

void SegmentBook::open(uint64_t recording, bool show) {
  std::lock_guard<std::mutex> l(m_);
  recording_ = recording;
  open_ = true;
  show_ = show;
  closed_ = 0;
  queue_.clear();
  open_part_.reset();
  open_cancel_.store(true, std::memory_order_release);  // a running open part is the last recording's
  kept_.clear();
}

void SegmentBook::close(uint64_t recording) {
  std::lock_guard<std::mutex> l(m_);
  if (recording != recording_) return;
  open_ = false;
  queue_.clear();
  open_part_.reset();
  open_cancel_.store(true, std::memory_order_release);
}

void SegmentBook::add(uint64_t recording, size_t index, int64_t start, std::vector<float> samples) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!open_ || recording != recording_) return;
    queue_.push_back(Job{recording, index, start, std::move(samples), false});
    closed_ = std::max(closed_, index + 1);
    // The open part lies (partly) in this segment now.
    open_part_.reset();
    open_cancel_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void SegmentBook::add_open(uint64_t recording, size_t closed, std::vector<float> samples) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (!open_ || !show_ || recording != recording_ || closed != closed_) return;
    open_part_ = Job{recording, closed, 0, std::move(samples), true};
  }
  cv_.notify_all();
}

bool SegmentBook::idle() const {
  std::lock_guard<std::mutex> l(m_);
  return !running_ && queue_.empty() && !open_part_;
}

std::optional<std::string> SegmentBook::find(uint64_t recording, size_t index, int64_t start, size_t length,
                                             const asr::AsrEngine* engine) const {
  std::lock_guard<std::mutex> l(m_);
  if (recording != recording_) return std::nullopt;
  for (const Kept& k : kept_)
    if (k.index == index && k.start == start && k.length == length && k.engine == engine) return k.text;
  return std::nullopt;
}

std::optional<SegmentBook::Job> SegmentBook::next() {
  std::unique_lock<std::mutex> l(m_);
  running_ = false;
  cv_.wait(l, [&] { return stopped_ || !queue_.empty() || open_part_; });
  if (stopped_) return std::nullopt;
  running_ = true;
  if (!queue_.empty()) {
    Job j = std::move(queue_.front());
    queue_.pop_front();
    return j;
  }
  open_cancel_.store(false, std::memory_order_release);
  return std::exchange(open_part_, std::nullopt);
}

void SegmentBook::done() {
  std::lock_guard<std::mutex> l(m_);
  running_ = false;
}

bool SegmentBook::wanted(const Job& job) const {
  std::lock_guard<std::mutex> l(m_);
  if (stopped_ || !open_ || job.recording != recording_) return false;
  return !job.open || (show_ && job.index == closed_);
}

void SegmentBook::keep(const Job& job, std::optional<std::string> text, const asr::AsrEngine* engine) {
  std::lock_guard<std::mutex> l(m_);
  if (job.open || !text || job.recording != recording_) return;
  kept_.push_back(Kept{job.index, job.start, job.samples.size(), std::move(*text), engine});
}

std::optional<std::string> SegmentBook::shown(const Job& job, const std::string& open_text) const {
  std::lock_guard<std::mutex> l(m_);
  if (!open_ || !show_ || job.recording != recording_) return std::nullopt;
  // An open part's index counts the segments before it; a segment shows itself too.
  size_t upto = job.open ? job.index : job.index + 1;
  std::vector<std::string> texts;
  for (const Kept& k : kept_)
    if (k.index < upto) texts.push_back(k.text);
  if (job.open) texts.push_back(open_text);
  return pipeline::join_segments(texts);
}

void SegmentBook::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopped_ = true;
  }
  open_cancel_.store(true, std::memory_order_release);
  cv_.notify_all();
}

namespace {

// One job on dorv-predecode: the engine is taken before the last look, so a
// stop that came meanwhile no longer wants it (its decode may be waiting
// for the engine). A segment's text is kept; the text to show is reported.
void run_job(Shared& sh, SegmentBook& book, const SegmentBook::Job& job) {
  auto started = Clock::now();
  std::optional<std::string> text;
  bool stub = false;
  const asr::AsrEngine* heard_by = nullptr;
  {
    auto engine = sh.engine.lock();
    if (!book.wanted(job)) return;
    heard_by = engine->get();
    stub = (*engine)->name() == asr::kStubName;
    if (job.open) {
      // In the decode's fixed windows, in case the open part is long (no
      // detector); it stops before the next window once unwanted.
      auto out = pipeline::run_filtered(**engine, nullptr, job.samples, kRate, book.open_cancel(), {});
      if (out && out->failed == 0) text = util::trim(out->text);
    } else if (auto t = (*engine)->transcribe(job.samples, static_cast<int32_t>(kRate))) {
      text = std::move(*t);
    }
    // Kept before the engine is let go: a decode waiting for it finds the
    // text. A failure is not kept: the decode run recognises that segment
    // itself and reports what it gets.
    book.keep(job, text, heard_by);
  }
  if (job.open && !text) return;
  auto show = book.shown(job, text.value_or(""));
  if (!show) return;
  progressive::Report r;
  r.text = std::move(*show);
  r.decode_ms = ms_since(started, Clock::now());
  r.recording = job.recording;
  r.open = job.open;
  r.stub = stub;
  (void)sh.channel.send(Command::Partial{std::move(r)});
}

}  // namespace

Predecoder::Predecoder(const std::shared_ptr<Shared>& shared) {
  // The shared state is held only while a job runs: a thread left waiting
  // for work must not keep a freed core's state (and its configuration
  // directory's lock) alive.
  thread_ = spawn_named("dorv-predecode", [weak = std::weak_ptr<Shared>(shared), book = book_] {
    while (auto job = book->next()) {
      std::shared_ptr<Shared> sh = weak.lock();
      if (!sh) return;
      try {
        run_job(*sh, *book, *job);
      } catch (const std::exception& e) {
        // A lock poisoned elsewhere: nothing is kept, the decode does it all.
        util::log_line(std::string("[dorv] 分段预识别线程内部错误：") + e.what());
        book->done();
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
