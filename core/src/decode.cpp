#include "decode.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "pipeline.h"
#include "polish.h"
#include "punct.h"
#include "sourcelock.h"
#include "util.h"
#include "vad.h"
#include "voicelock.h"
#include "worker_shared.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using Clock = session::Clock;

namespace {

constexpr size_t kInjectedKeep = 32000;  // audio kept by an injected failure

// The recognition of the decode samples, with the voice-gate cache held
// throughout and the engine slot around each pipeline run. The voice lock
// (it wins over the source lock) refuses segments that do not sound like the
// print; when it refuses at least half of three or more, it is probably not
// recognising the user at all and everything is recognised again unfiltered.
// The source lock refuses other voices than the recording's first.
// With `cut`, the segments the streaming detector found are recognised
// instead of segmenting again.
Result<pipeline::Output> recognise(Shared& sh, vad::Segmenter* segmenter,
                                   const std::optional<std::vector<std::span<const float>>>& cut,
                                   const std::vector<int64_t>& starts, const DecodeJob& job, std::string& engine_name,
                                   uint64_t& engine_wait_ms, bool timing) {
  const config::Config& cfg = job.cfg;
  auto run = [&](const pipeline::SegmentFilter& filter, bool trace = false) {
    if (segmenter) segmenter->reset();
    auto asked = Clock::now();
    auto engine = sh.engine.lock();
    auto got = Clock::now();
    engine_wait_ms += ms_since(asked, got);
    engine_name = std::string((*engine)->name());
    pipeline::KnownText known;
    if (job.book)
      known = [&, heard_by = engine->get()](size_t index, std::span<const float> seg) -> std::optional<std::string> {
        if (index >= starts.size()) return std::nullopt;
        return job.book->find(job.book_recording, index, starts[index], seg.size(), heard_by);
      };
    auto out = cut ? pipeline::run_segments(**engine, *cut, kRate, nullptr, filter, known)
                   : pipeline::run_filtered(**engine, segmenter, job.samples, kRate, nullptr, filter);
    if (timing && trace)
      util::log_line("[dorv][t] 等引擎锁 " + std::to_string(ms_since(asked, got)) + "ms 识别 " +
                     std::to_string(ms_since(got, Clock::now())) + "ms");
    return out;
  };
  auto gate = sh.voice_gate.lock();
  fs::path model = voicelock::model_path(cfg.dir);
  if (job.voice_lock) {
    if (!*gate)
      if (auto print = voicelock::load(cfg.dir))
        *gate = voicelock::Gate::create(model, std::move(print->vec), cfg.audio.voice_lock_threshold);
    if (*gate) {
      const voicelock::Gate& g = **gate;
      auto out = run([&g](std::span<const float> seg) {
        auto score = g.score(seg);
        return !score || *score >= g.threshold();
      });
      if (!out || out->refused == 0) return out;
      uint64_t refused = out->refused, total = refused + out->segments.size();
      std::string counts = std::to_string(refused) + "/" + std::to_string(total) + " 段";
      if (total >= 3 && 2 * refused >= total) {
        util::log_line("[dorv][voice] 声纹过滤掉 " + counts + "，疑似不认你的声音，改为整段重识别");
        return run({});
      }
      util::log_line("[dorv][voice] 声纹过滤掉 " + counts);
      return out;
    }
  } else if (job.source_lock) {
    sourcelock::Lock lock;
    std::mutex m;
    float threshold = cfg.audio.voice_lock_threshold;
    auto out = run([&](std::span<const float> seg) {
      std::lock_guard<std::mutex> l(m);
      return lock.check(seg, model, lock.kept() + lock.skipped(), threshold) != sourcelock::Verdict::Skip;
    });
    util::log_line("[dorv][sourcelock] " + lock.summary());
    return out;
  }
  return run({}, true);
}

// DORV_FAULT_FAIL_SEGMENTS=N: segment N fails as if the engine had failed,
// keeping up to 2 s of the decode samples for its retry.
void inject_failure(pipeline::Output& out, std::span<const float> samples) {
  auto v = util::env::get("DORV_FAULT_FAIL_SEGMENTS");
  if (!v) return;
  auto n = util::parse_u64(*v);
  if (!n) return;
  for (auto& seg : out.segments) {
    if (seg.index != *n) continue;
    seg.text.clear();
    seg.error = "故障注入：模拟这一段识别失败";
    auto kept = samples.first(std::min<size_t>(kInjectedKeep, samples.size()));
    seg.samples = std::vector<float>(kept.begin(), kept.end());
  }
  out.failed = 0;
  std::vector<std::string> texts;
  for (const auto& seg : out.segments) {
    if (seg.error)
      ++out.failed;
    else
      texts.push_back(seg.text);
  }
  out.text = pipeline::join_segments(texts);
}

}  // namespace

DecodeOutcome decode_run(Shared& sh, DecodeJob job) {
  auto started = Clock::now();
  bool timing = util::env::is_set("DORV_DEBUG_TIMING");
  auto since_start = [&] { return std::to_string(ms_since(started, Clock::now())) + "ms"; };
  const config::Config& cfg = job.cfg;
  DecodeOutcome o;
  o.task = job.task;
  o.recording_ms = job.recording_ms;

  // The streaming detector has heard all but the last window: it only
  // finishes. Otherwise, without a detector model the recording goes in
  // fixed windows.
  std::optional<vad::Segmenter> segmenter;
  std::vector<vad::Segmenter::Found> found;
  std::optional<std::vector<std::span<const float>>> cut;
  std::vector<int64_t> starts;  // of the segments the stream found, where kept texts are looked up
  if (job.stream) {
    found = job.stream->finish(job.samples);
    cut.emplace();
    for (const auto& f : found) cut->emplace_back(f.samples), starts.push_back(f.start);
    if (cut->empty()) cut->push_back(job.samples);  // no speech found: the whole recording
    sh.stream_segmenter.park(cfg.models.vad, std::move(*job.stream).take());
    job.stream.reset();
  } else if (path_exists(cfg.models.vad)) {
    if (auto created = sh.spare_segmenter.take(cfg.models.vad))
      segmenter = std::move(*created);
    else
      util::log_line("[dorv] VAD 加载失败，退回固定窗口：" + created.error());
  }
  if (timing) util::log_line("[dorv][t] 线程起点→VAD 就绪 " + since_start());

  Result<pipeline::Output> out = pipeline::Output{};
  if (!job.samples.empty())
    out = recognise(sh, segmenter ? &*segmenter : nullptr, cut, starts, job, o.engine, o.engine_wait_ms, timing);
  if (segmenter) sh.spare_segmenter.park(cfg.models.vad, std::move(*segmenter));
  if (timing) util::log_line("[dorv][t] ASR 回来 " + since_start());
  if (out) inject_failure(*out, job.samples);

  if (!out) {
    o.outcome = err(out.error());
  } else {
    std::string text = util::trim(out->text);
    o.raw_text = text;
    if (!text.empty()) {
      auto t0 = Clock::now();
      text = sh.hotwords.lock()->apply(text);
      std::optional<std::string> punctuated;
      if (cfg.audio.punct && cfg.engine.active != "qwen3")
        punctuated = punct::CACHE.apply(punct::model_path(cfg.dir), text);
      text = pipeline::add_final_punct(punctuated ? *punctuated : text);
      if (timing) util::log_line("[dorv][t] 热词+标点 " + std::to_string(ms_since(t0, Clock::now())) + "ms");
      polish::Polished polished = polish::polish_for_dictation(cfg, job.profile, job.app, std::move(text));
      text = std::move(polished.text);
      o.polish_error = std::move(polished.error);
      if (timing) util::log_line("[dorv][t] 文本组装好 " + since_start());
    }
    o.outcome = Recognized{std::move(text), std::move(out->segments), out->failed, out->refused};
  }

  if (timing) util::log_line("[dorv][t] 到 send 前 " + since_start());
  o.samples = std::move(job.samples);
  o.decode_ms = ms_since(started, Clock::now());
  return o;
}

DecodeThread::DecodeThread(const std::shared_ptr<Shared>& shared) {
  thread_ = spawn_named("dorv-decode", [weak = std::weak_ptr<Shared>(shared), q = q_] {
    for (;;) {
      std::optional<DecodeJob> job;
      {
        std::unique_lock<std::mutex> l(q->m);
        q->running = false;
        q->cv.wait(l, [&] { return q->stopped || !q->jobs.empty(); });
        if (q->jobs.empty()) return;  // stopped with nothing left to run
        job.emplace(std::move(q->jobs.front()));
        q->jobs.pop_front();
        q->running = true;
      }
      std::shared_ptr<Shared> sh = weak.lock();
      if (!sh) return;
      try {
        DecodeOutcome o = decode_run(*sh, std::move(*job));
        (void)sh->channel.send(Command::DecodeDone{std::move(o)});  // the worker may be gone
      } catch (const std::exception& e) {
        // A lock poisoned elsewhere: no outcome; the stall watchdog ends the
        // session and frees the decode slot.
        util::log_line(std::string("[dorv] 识别线程内部错误：") + e.what());
      }
    }
  });
}

DecodeThread::~DecodeThread() {
  {
    std::lock_guard<std::mutex> l(q_->m);
    q_->stopped = true;
  }
  q_->cv.notify_all();
  if (thread_.joinable()) thread_.detach();
}

void DecodeThread::post(DecodeJob job) {
  {
    std::lock_guard<std::mutex> l(q_->m);
    q_->jobs.push_back(std::move(job));
  }
  q_->cv.notify_one();
}

bool DecodeThread::busy() const {
  std::lock_guard<std::mutex> l(q_->m);
  return q_->running || !q_->jobs.empty();
}

}  // namespace dorv::lib
