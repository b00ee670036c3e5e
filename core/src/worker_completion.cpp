// The worker's completion of a session: a decode's outcome (result, failure,
// stalled or stale), the shell's insertion report, a cancel, and the retries
// of kept audio and of failed segments.
#include "worker.h"

#include <algorithm>
#include <system_error>

#include "fsutil.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

using nlohmann::json;
using session::Phase;

namespace {

// Results whose late report still finds its history entry.
constexpr size_t kSubmittedKept = 16;

}  // namespace

// --- a decode's outcome ---------------------------------------------------------------------------

void Worker::on(Command::DecodeDone& d) {
  DecodeOutcome& o = d.outcome;
  if (decode_task_ && *decode_task_ == o.task) decode_task_.reset();
  if (auto it = std::find(stalled_.begin(), stalled_.end(), o.task); it != stalled_.end()) {
    stalled_.erase(it);
    return finish_stalled(std::move(o));
  }
  // An outcome for a session that was cancelled or replaced must not touch
  // the current one.
  if (machine_.phase != Phase::Processing || machine_.task != o.task) {
    util::log_line("[dorv] 丢弃过期的识别结果（任务 " + o.task + "）");
    return;
  }
  Instant now = Clock::now();
  if (util::env::is_set("DORV_DEBUG_TIMING") && machine_.processing_since)
    util::log_line("[dorv][t] 松手→出文本 " + std::to_string(ms_since(*machine_.processing_since, now)) +
                   "ms（decode_ms=" + std::to_string(o.decode_ms) + "）");
  std::string app = foreground_app_.value_or("");
  config::Config cfg = config();
  bool privacy = cfg.privacy.enabled;
  bool test_mode = sh_->test_mode.load();

  if (!o.outcome) {
    const std::string& e = o.outcome.error();
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    keep_failed_audio(o.samples, !privacy && !test_mode);
    if (!privacy && !test_mode) {
      std::string id = sh_->store.lock()->record_failure(app, o.recording_ms, true);
      emit_error("asr_failed", "识别失败：" + e + "。音频已保留 24 小时，可从菜单重试（历史 " + id + "）");
    } else {
      emit_error("asr_failed", "识别失败：" + e + "。隐私模式下音频没落盘，本次运行内可从菜单重试");
    }
    emit_state();
    return;
  }

  Recognized& r = *o.outcome;
  if (r.failed == 0 && util::is_blank(o.raw_text)) {
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    if (r.refused > 0)
      emit_notice("voice_all_skipped", "这段话都不像你的声音，已跳过（设置里可以关掉「只录我的声音」）");
    else if (audio::looks_like_speech(o.samples))
      emit_error("empty_result", "声音太小或不清楚：靠近麦克风再说一次，或检查是否选错了输入设备");
    else
      emit_error("empty_result", "录音几乎是静音：麦克风可能被静音、选错了输入设备，或者离得太远");
    emit_state();
    return;
  }

  // The stub stood in for missing models: its answer is no dictation.
  if (stub_answer(o)) {
    machine_.processing_since.reset();
    machine_.phase = Phase::Idle;
    emit_error("asr_failed", "语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
    emit_state();
    return;
  }

  if (r.refused > 0)
    emit_notice("voice_skipped",
                "略过 " + std::to_string(r.refused) + " 段不像你的声音的内容（设置里可关「只录我的声音」）");
  std::optional<uint64_t> latency;
  if (machine_.processing_since) latency = ms_since(*machine_.processing_since, now);

  failed_.clear();
  for (const auto& seg : r.segments)
    if (seg.error && seg.samples) failed_.push_back({seg.index, *seg.samples});
  publish_failed_indexes();
  json indexes = json::array();
  for (const auto& f : failed_) indexes.push_back(f.index);
  emit("failed_segments", json{{"count", failed_.size()}, {"indexes", indexes}});

  std::string text = util::trim(r.text);
  // The entry's id is announced with the result; the entry itself is
  // recorded once the result is out.
  std::optional<std::string> history_id;
  if (!test_mode && !privacy) history_id = sh_->store.lock()->take_id();
  submitted_.push_back({o.task, history_id, std::nullopt});
  if (submitted_.size() > kSubmittedKept) submitted_.pop_front();

  if (r.failed > 0)
    emit_error("partial_result", std::to_string(r.segments.size()) + " 段里有 " + std::to_string(r.failed) +
                                     " 段没识别成功，已保留成功部分");

  json segments = json::array();
  for (const auto& seg : r.segments)
    segments.push_back(json{{"error", seg.error ? json(*seg.error) : json(nullptr)},
                            {"index", seg.index},
                            {"samples", seg.sample_count},
                            {"text", seg.text}});
  json result{{"task_id", o.task},
              {"text", text},
              {"raw_text", o.raw_text},
              {"partial", r.failed > 0},
              {"segments", std::move(segments)},
              {"history_id", history_id.value_or("")},
              {"speech_ms", o.recording_ms},
              {"decode_ms", o.decode_ms},
              {"latency_ms", latency.value_or(0)},
              {"wait_ms", release_delay_ms_},
              {"engine_wait_ms", o.engine_wait_ms},
              {"privacy", privacy}};
  // On disk before anyone hears of the text, so that a crash from here on
  // keeps it; flushed only once the insertion is under way (a flush takes
  // milliseconds).
  const bool kept = keep_last_result(text, privacy, test_mode, false);
  if (kept) kept_task_ = o.task;
  if (o.polish_error) emit_notice("polish_failed", "润色没成功，已用原文：" + *o.polish_error);
  emit("result", std::move(result));
  if (history_id)
    (void)sh_->store.lock()->note_success(text, store::kPending, app, o.recording_ms, o.decode_ms, r.segments.size(),
                                          latency, *history_id);

  machine_.commit_submit(Clock::now());
  emit_state();
  std::string mode = config::mode_for(cfg, app);
  emit("submit_request", json{{"app", app},
                              {"mode", mode},
                              {"phase", session::phase_name(machine_.phase)},
                              {"task_id", machine_.submit_task.value_or(o.task)},
                              {"text", text}});
  // The files are flushed to the disk, which takes milliseconds: only once
  // the insertion is under way. Its report is handled after this returns.
  if (kept) (void)fsutil::sync_file(pending_dir() / kLastResultFile);
  sh_->store.lock()->flush();
  emit_stats();
}

// The watchdog told the user that the audio is kept for a retry: the late
// outcome keeps it, and a recognised text is offered like a kept result.
void Worker::finish_stalled(DecodeOutcome o) {
  util::log_line("[dorv] 超时的识别结果到了（任务 " + o.task + "），音频已保留");
  config::Config cfg = config();
  bool privacy = cfg.privacy.enabled;
  bool test_mode = sh_->test_mode.load();
  if (!o.samples.empty()) keep_failed_audio(o.samples, !privacy && !test_mode);
  if (!o.outcome || stub_answer(o)) return;
  std::string text = util::trim(o.outcome->text);
  if (text.empty()) return;
  if (keep_last_result(text, privacy, test_mode)) kept_task_ = o.task;
  emit("pending_result", json{{"chars", util::char_count(text)}, {"text", text}});
}

bool Worker::stub_answer(const DecodeOutcome& o) const {
  if (!sh_->engine_fallback.load()) return false;
  // By the engine that recognised, or by its text.
  return o.engine == asr::kStubName || util::trim(o.raw_text) == asr::kStubText;
}

void Worker::keep_failed_audio(const std::vector<float>& samples, bool to_disk) {
  if (to_disk) {
    if (Status s = audio::write_wav16(config().failed_clip_path(), samples); !s) {
      util::log_line("[dorv] 失败音频暂存失败：" + s.error());
      return;
    }
  }
  kept_failed_ = samples;
}

bool Worker::keep_last_result(const std::string& text, bool privacy, bool test_mode, bool flush) {
  *sh_->last_result.lock() = text;
  if (privacy || (test_mode && !util::env::is_set("DORV_KEEP_PENDING"))) return false;
  const std::filesystem::path file = pending_dir() / kLastResultFile;
  return flush ? bool(fsutil::write_atomic(file, text)) : bool(fsutil::write_atomic_unsynced(file, text));
}

// --- the shell's report and a cancel --------------------------------------------------------------

void Worker::on(Command::SubmitResult& r) {
  Submitted* h = submitted(r.task);
  // Awaited beside the session a press started while it was inserted.
  if (h && h->deadline && machine_.submit_task != r.task) return settle_report(r, *h);
  std::optional<std::string> awaited = std::move(machine_.submit_task);
  machine_.submit_task.reset();
  if (awaited && *awaited != r.task) {
    machine_.submit_task = std::move(awaited);
    emit_error("stale_submit", "上屏回报与当前任务不匹配，已忽略");
    return;
  }
  bool ok = r.status == "ok";
  if (awaited) {
    machine_.phase = Phase::Idle;
  } else if (!(ok && h && h->history)) {
    return;
  }
  if (h && h->history)
    sh_->store.lock()->mark_status(*std::exchange(h->history, std::nullopt), ok ? store::kInserted : store::kPending);
  if (ok) {
    // A late report's text may no longer be the one kept.
    if (awaited || kept_task_ == r.task) (void)fsutil::remove_synced(pending_dir() / kLastResultFile);
  } else {
    emit_error("submit_" + r.status, r.detail.empty() ? "无法自动粘贴，文字已保存，可从菜单复制" : r.detail);
  }
  emit_state();
  emit_stats();
}

void Worker::let_insertion_go() {
  std::optional<session::Machine::Awaited> awaited = machine_.let_submit_go();
  if (!awaited) return;
  if (Submitted* h = submitted(awaited->task)) {
    h->deadline = awaited->deadline;
  } else {
    submitted_.push_back({std::move(awaited->task), std::nullopt, awaited->deadline});
  }
}

// The phase belongs to the newer session: only the entry, the kept text and
// the user hear of it.
void Worker::settle_report(const Command::SubmitResult& r, Submitted& h) {
  h.deadline.reset();
  const bool ok = r.status == "ok";
  if (auto id = std::exchange(h.history, std::nullopt))
    sh_->store.lock()->mark_status(*id, ok ? store::kInserted : store::kPending);
  if (ok) {
    // A newer result's text may be the one kept by now.
    if (kept_task_ == r.task) (void)fsutil::remove_synced(pending_dir() / kLastResultFile);
  } else {
    emit_error("submit_" + r.status, r.detail.empty() ? "无法自动粘贴，文字已保存，可从菜单复制" : r.detail);
  }
  emit_stats();
}

void Worker::time_out_reports(Instant now) {
  for (Submitted& h : submitted_) {
    if (!h.deadline || now < *h.deadline) continue;
    h.deadline.reset();
    emit_error("submit_timeout", "上屏结果未知（任务 " + h.task + "），文字已保存，可从菜单复制");
  }
}

Worker::Submitted* Worker::submitted(const std::string& task) {
  auto it = std::find_if(submitted_.begin(), submitted_.end(), [&](const Submitted& h) { return h.task == task; });
  return it == submitted_.end() ? nullptr : &*it;
}

void Worker::on(Command::Cancel&) {
  if (machine_.phase == Phase::Inserting) {
    emit_error("cancel_rejected", "文字已在粘贴中，无法取消");
    return;
  }
  machine_.phase = Phase::Idle;
  machine_.release_pending = false;
  machine_.start_deadline.reset();
  machine_.processing_since.reset();
  capture_.reset();
  recording_.clear();
  end_stream();
  record_start_.reset();
  auto_stop_.reset();
  // An injected text belongs to the recording it started with.
  override_text_.reset();
  progressive_ = {};
  emit_state();
}

// --- retries ----------------------------------------------------------------------------------------

// The kept audio of the last recognition that did not complete, in a session
// of its own.
void Worker::on(Command::RetryFailed&) {
  if (machine_.phase != Phase::Idle) {
    emit_error("busy", "正在录音或识别，稍后再重试");
    return;
  }
  std::optional<std::vector<float>> samples = kept_failed_;
  if (!samples) {
    if (auto read = audio::read_wav16(config().failed_clip_path()); read && !read->empty()) samples = std::move(*read);
  }
  if (!samples || samples->empty()) {
    emit_error("retry_unavailable", "没有可重试的音频（暂存已过期或从未失败）");
    return;
  }
  session::Action a = machine_.begin_retry(Clock::now());
  record_start_.reset();
  on_release(a.task, std::move(samples));
}

void Worker::publish_failed_indexes() {
  std::vector<uint64_t> idx;
  for (const auto& f : failed_) idx.push_back(f.index);
  *sh_->failed_indexes.lock() = std::move(idx);
}

void Worker::on(Command::RetrySegment& r) {
  uint64_t index = r.index;
  auto it = std::find_if(failed_.begin(), failed_.end(), [&](const FailedSegment& f) { return f.index == index; });
  if (it == failed_.end())
    return emit_error("segment_not_found", "第 " + std::to_string(index) + " 段没有可重试的音频");
  if (decode_task_) return emit_error("busy", "正在识别，稍后再重试这一段");
  emit("segment_retry_started", json{{"index", index}, {"samples", it->samples.size()}});
  sh_->busy.store(true);
  auto sh = sh_;
  try {
    spawn_named("dorv-segment", [sh, index, samples = it->samples] {
      Result<std::string> text = err("识别引擎状态异常");
      if (auto engine = sh->engine.try_lock_or_empty())
        text = (**engine)->transcribe(samples, static_cast<int32_t>(kRate));
      (void)sh->channel.send(Command::SegmentDone{index, std::move(text)});
    }).detach();
  } catch (const std::system_error&) {
    sh_->busy.store(false);
    emit_error("segment_spawn", "起不了重试线程");
  }
}

void Worker::on(Command::SegmentDone& d) {
  sh_->busy.store(false);
  if (!d.result)
    return emit_error("segment_retry_failed", "第 " + std::to_string(d.index) + " 段重试失败：" + d.result.error());
  if (util::is_blank(*d.result))
    return emit_error("segment_empty", "第 " + std::to_string(d.index) + " 段重试后还是空的");
  emit("segment_result", json{{"chars", util::char_count(*d.result)}, {"index", d.index}, {"text", *d.result}});
  std::erase_if(failed_, [&](const FailedSegment& f) { return f.index == d.index; });
  publish_failed_indexes();
}

}  // namespace dorv::lib
