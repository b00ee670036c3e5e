// The worker's recording: the start (microphone, simulated input or an
// injected text), what is watched while it runs (limit, lost microphone,
// meters), and the stop, which checks the recording and starts dorv-decode.
#include "worker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "denoise.h"
#include "util.h"
#include "voicelock.h"
#include "worker_shared.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using session::Phase;
using Clock = session::Clock;

namespace {

constexpr int64_t kMeterIntervalMs = 65;  // an event needs more than this
constexpr size_t kMeterWindow = 2400;
constexpr double kSilentRms = 0.003;
constexpr auto kDebugTextRecording = 40ms;
constexpr size_t kMinDecodeSamples = 4000;  // a shorter recording is not decoded

// A decimal number as text ("4", "0.5", "1e1"), the whole text; none otherwise.
std::optional<double> parse_decimal(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Room for `more` samples and the stop's padding after them, growing
// geometrically: the padding then never moves a long recording.
void reserve_with_tail(std::vector<float>& v, size_t more) {
  size_t need = v.size() + more + kTailPadding;
  if (v.capacity() < need) v.reserve(std::max(need, v.capacity() * 2));
}

}  // namespace

// --- the handlers ---------------------------------------------------------------------------------

void Worker::on(Command::HotkeyDown&) {
  meter_capture_.reset();
  meter_buffer_.clear();
  // The text is on the screen while the shell still checks its paste: the
  // user speaks on, and the check's report comes when it comes.
  if (machine_.phase == Phase::Inserting) let_insertion_go();
  start_capture(std::nullopt);
}

void Worker::on(Command::HotkeyUp&) { release(); }

void Worker::on(Command::DebugSubmitText& t) {
  override_text_ = std::move(t.text);
  start_capture(kDebugTextRecording);
}

void Worker::on(Command::DebugRecord& r) {
  float secs = std::isnan(r.secs) ? 0.5f : std::clamp(r.secs, 0.5f, 10.0f);
  start_capture(std::chrono::milliseconds(static_cast<int64_t>(std::lround(secs * 1000.0f))));
}

void Worker::on(Command::DecodeWav& w) {
  if (machine_.phase != Phase::Idle) {
    emit_error("busy", "正在处理上一次录音，稍后再试");
  } else {
    Instant now = Clock::now();
    (void)machine_.down(now);
    machine_.start_deadline = now;
    (void)machine_.up(now);
    session::Action a = machine_.begin_processing(now);
    on_release(a.task, std::move(w.samples));
  }
}

void Worker::on(Command::MeterStart&) {
  if (meter_capture_) return;
  auto cap = open_microphone();
  if (!cap) return emit_error("mic_unavailable", cap.error());
  meter_capture_ = std::move(*cap);
  meter_buffer_.clear();
  last_meter_only_ = Clock::now();
}

void Worker::on(Command::MeterStop&) {
  meter_capture_.reset();
  meter_buffer_.clear();
}

// --- recording ------------------------------------------------------------------------------------

void Worker::start_capture(std::optional<std::chrono::milliseconds> auto_stop) {
  Instant now = Clock::now();
  if (auto_stop)
    auto_stop_ = now + *auto_stop;
  else
    auto_stop_.reset();
  forced_loss_.reset();
  if (auto v = util::env::get("DORV_FORCE_MIC_FAIL_MS"))
    if (auto ms = util::parse_u64(*v); ms && *ms <= static_cast<uint64_t>(INT64_MAX / 1'000'000))
      forced_loss_ = now + std::chrono::milliseconds(static_cast<int64_t>(*ms));

  // A press while a session runs changes nothing of it: its failed
  // segments stay.
  if (machine_.phase != Phase::Idle) return;
  failed_.clear();
  publish_failed_indexes();
  (void)machine_.down(now);
  emit_state();
  recording_.clear();
  scan_.emplace();
  device_name_.reset();
  sim_.reset();
  config::Config cfg = config();
  // The detector hears the recording as it comes in, so that the stop has
  // only its last window left to cut, and dorv-predecode recognises each
  // segment it closes. An injected text has no audio.
  end_stream();
  ++recording_no_;
  handed_ = 0;
  progressive_ = {};
  progressive_.on = !override_text_ && sh_->progressive_enabled.load();
  if (predecoder_ && !override_text_) predecoder_->book()->open(recording_no_, progressive_.on);
  if (!override_text_ && path_exists(cfg.models.vad))
    if (auto seg = sh_->stream_segmenter.take(cfg.models.vad)) {
      stream_.emplace(std::move(*seg));
      stream_model_ = cfg.models.vad;
    }

  // A WAV in place of the microphone; one that cannot be read counts as none.
  if (auto path = util::env::get("DORV_MIC_WAV")) {
    if (auto samples = audio::read_wav16(*path)) {
      fs::path model = denoise::gtcrn_path(cfg.dir);
      if (cfg.audio.denoise && path_exists(model))
        if (auto d = denoise::Gtcrn::load(model)) *samples = denoise::run(*d, *samples);
      util::log_line("[dorv][sim] 用 WAV 代替麦克风（" + std::to_string(samples->size()) + " 采样）");
      sim_ = SimInput{std::make_shared<const std::vector<float>>(std::move(*samples)), 0, now};
      capture_.reset();
      device_name_ = "模拟麦克风（DORV_MIC_WAV）";
      record_start_ = now;
      return;
    }
  }

  // An injected text never opens an input.
  if (!override_text_) {
    auto cap = open_microphone();
    if (!cap) {
      machine_.processing_since.reset();
      record_start_.reset();
      machine_.phase = Phase::Idle;
      emit_error("mic_unavailable", cap.error());
      emit_state();
      return;
    }
    device_name_ = cap->device_name();
    util::log_line("[dorv] 采音开始 " + cap->device_name() + " " + std::to_string(cap->sample_rate()) + "Hz " +
                   std::to_string(cap->channels()) + "ch");
    capture_ = std::move(*cap);  // a previous one stops here
  }
  record_start_ = now;
}

void Worker::watch_recording(Instant now) {
  if (capture_) {
    reserve_with_tail(recording_, kRate);  // a drain brings far less than a second
    capture_->drain(recording_);
  }
  feed_simulated(now);
  if (scan_) scan_->add(recording_);

  // The recording limit.
  uint64_t limit_secs = sh_->config.lock()->audio.max_record_secs;
  size_t keep = static_cast<size_t>(std::max<uint64_t>(limit_secs, 1) * kRate);
  if (machine_.phase == Phase::Listening && recording_.size() >= limit_secs * kRate) {
    trim_recording(keep);
    emit_notice("record_limit",
                "到 " + std::to_string(limit_secs) + " 秒上限了，已自动结束并开始识别（上限可在设置里调）");
    release();
  }
  trim_recording(keep);
  if (stream_) {
    stream_->feed(recording_);
    hand_over_segments();
  }

  // A lost microphone (or a simulated loss): what was recorded is decoded.
  if (machine_.phase == Phase::Listening && forced_loss_ && now >= *forced_loss_) {
    forced_loss_.reset();
    emit_error("mic_unplugged", "麦克风中断了（模拟拔掉）：已保留中断前录到的内容");
    release();
  } else if (machine_.phase == Phase::Listening && capture_ && capture_->stream_errors() > 0) {
    emit_error("mic_unplugged", "麦克风中断了（可能被拔掉或被其他应用占用）：已保留中断前录到的内容");
    release();
  }

  // The recording meter.
  if (machine_.phase == Phase::Listening &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_meter_).count() > kMeterIntervalMs) {
    last_meter_ = now;
    size_t n = std::min(recording_.size(), kMeterWindow);
    float peak = 0;
    double sum = 0;
    for (size_t i = recording_.size() - n; i < recording_.size(); ++i) {
      float x = recording_[i];
      peak = std::max(peak, std::fabs(x));
      sum += static_cast<double>(x) * static_cast<double>(x);
    }
    float rms = n ? static_cast<float>(std::sqrt(sum / static_cast<double>(n))) : 0.0f;
    if (util::env::is_set("DORV_DEBUG_METER"))
      util::log_line("[dorv][meter] rms=" + fixed(rms, 4) + " peak=" + fixed(peak, 4));
    float secs = static_cast<float>(recording_.size()) / static_cast<float>(kRate);
    emit("meter", json{{"live", true},
                       {"peak", static_cast<double>(peak)},
                       {"rms", static_cast<double>(rms)},
                       {"secs", static_cast<double>(secs)},
                       {"silent", rms < kSilentRms}});
  }
}

// Plays the simulated input into the recording at DORV_SIM_SPEED; its end
// releases like the key.
void Worker::feed_simulated(Instant now) {
  if (machine_.phase != Phase::Listening || !sim_) return;
  double speed = 1.0;
  if (auto v = util::env::get("DORV_SIM_SPEED"))
    if (auto parsed = parse_decimal(*v); parsed && *parsed > 0.1) speed = *parsed;
  const std::vector<float>& src = *sim_->samples;
  size_t left = src.size() - sim_->pos;
  double due = std::chrono::duration<double>(now - sim_->last_feed).count() * kRate * speed;
  // Also covers an infinite speed: everything at once.
  size_t count = due < static_cast<double>(left) ? static_cast<size_t>(std::max(due, 0.0)) : left;
  if (count > 0) {
    auto from = src.begin() + static_cast<ptrdiff_t>(sim_->pos);
    reserve_with_tail(recording_, count);
    recording_.insert(recording_.end(), from, from + static_cast<ptrdiff_t>(count));
    sim_->pos += count;
    sim_->last_feed = now;
  }
  if (sim_->pos == src.size()) release();
}

// The configured input device, denoised when that is on and its model exists.
Result<audio::Capture> Worker::open_microphone() {
  config::Config cfg = config();
  audio::StartOpts opts;
  if (cfg.audio.denoise) {
    fs::path model = denoise::gtcrn_path(sh_->dir);
    std::error_code ec;
    if (fs::exists(model, ec)) opts.denoise_model = model;
  }
  return audio::start_with_opts(cfg.audio.device, opts);
}

// The level test's meter: the whole buffer since the last event, scaled by
// 100 and capped (what the settings page draws), then emptied.
void Worker::meter_only(Instant now) {
  if (!meter_capture_) return;
  meter_capture_->drain(meter_buffer_);
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_meter_only_).count() <= kMeterIntervalMs) return;
  last_meter_only_ = now;
  float peak = 0;
  double sum = 0;
  for (float x : meter_buffer_) {
    peak = std::max(peak, std::fabs(x));
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  float r =
      meter_buffer_.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(meter_buffer_.size())));
  float peak_pct = std::min(peak * 100.0f, 100.0f);
  meter_buffer_.clear();
  emit("meter", json{{"peak", static_cast<double>(peak_pct / 100.0f)},
                     {"rms", static_cast<double>(std::min(r * 100.0f, 100.0f) / 100.0f)},
                     {"silent", static_cast<double>(r) < kSilentRms}});
}

// --- the stop -------------------------------------------------------------------------------------

// The key went up (or the recording ended by itself): a recording stops; a
// start still under way stops as soon as it listens.
void Worker::release() {
  if (machine_.phase == Phase::Listening) {
    session::Action a = machine_.begin_processing(Clock::now());
    on_release(a.task, std::nullopt);
  } else if (machine_.phase == Phase::Starting) {
    machine_.release_pending = true;
  }
}

// Nothing is waited for: the segments recognised while recording are kept,
// and the shown text's run is dropped.
void Worker::on_release(const std::string& task, std::optional<std::vector<float>> given) {
  release_time_ = Clock::now();
  begin_decode(task, std::move(given));
}

void Worker::reject(std::string_view code, const std::string& message) {
  machine_.processing_since.reset();
  machine_.phase = Phase::Idle;
  emit_error(code, message);
  emit_state();
}

void Worker::begin_decode(const std::string& task, std::optional<std::vector<float>> given) {
  Instant now = Clock::now();
  release_delay_ms_ = release_time_ ? ms_since(*release_time_, now) : 0;
  release_time_.reset();
  // The shown text ends with the recording.
  progressive_ = {};

  if (decode_task_) return refuse_busy(std::move(given));

  if (override_text_) {
    std::string text = std::move(*override_text_);
    override_text_.reset();
    capture_.reset();
    DecodeOutcome o;
    o.task = task;
    o.raw_text = util::trim(text);
    Recognized r;
    r.text = text;
    pipeline::SegmentResult seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    o.outcome = std::move(r);
    o.recording_ms = record_start_ ? ms_since(*record_start_, now) : 0;
    record_start_.reset();
    (void)sh_->channel.send(Command::DecodeDone{std::move(o)});
    return;
  }

  // The streaming detector serves only the recording itself, whole and as
  // it was heard; otherwise it goes back unused whatever happens below.
  std::optional<vad::Stream> stream = std::exchange(stream_, std::nullopt);
  // What waits for dorv-predecode now is left to the decode; a segment
  // being recognised there finishes and is kept.
  if (predecoder_) predecoder_->book()->close(recording_no_);
  struct Shelf {
    Worker& w;
    std::optional<vad::Stream>& s;
    ~Shelf() {
      if (s) w.sh_->stream_segmenter.park(w.stream_model_, std::move(*s).take());
    }
  } shelf{*this, stream};
  if (given) stream.reset();

  // The peak and the speech check were worked out while recording, unless
  // the samples are given or lost their front.
  std::optional<audio::LevelScan> scan = std::exchange(scan_, std::nullopt);
  if (given) scan.reset();
  std::vector<float> samples = given ? std::move(*given) : take_recording();
  config::Config cfg = config();
  size_t keep = static_cast<size_t>(std::max<uint64_t>(cfg.audio.max_record_secs, 1) * kRate);
  if (samples.size() > keep) {
    samples.erase(samples.begin(), samples.end() - static_cast<ptrdiff_t>(keep));
    scan.reset();
    stream.reset();
  }

  uint64_t recording_ms = samples.size() / 16;
  if (record_start_) {
    recording_ms = ms_since(*record_start_, now);
    record_start_.reset();
  }
  if (scan) scan->add(samples);  // the capture's last chunks
  float peak = scan ? scan->peak() : audio::peak(samples);
  bool speech = scan ? scan->looks_like_speech(samples) : audio::looks_like_speech(samples);
  if (util::env::is_set("DORV_DEBUG_GAIN"))
    util::log_line("[dorv][gain] peak=" + fixed(peak, 4) + " speech=" + (speech ? "true" : "false"));

  std::string no_audio = device_name_
                             ? "麦克风「" + *device_name_ + "」没有收到声音：检查它是否被静音，或换一个输入设备"
                             : "麦克风没有收到声音：检查系统「声音 → 输入」是否选对设备，以及设备是否被静音";
  if (samples.empty()) return reject("no_audio", no_audio);
  if (!(peak >= 0.02f && speech)) {
    if (peak < 0.02f && speech)
      return reject("too_quiet", "声音太小了（峰值 " + fixed(static_cast<double>(peak) * 100.0, 0) +
                                     "%）：靠近麦克风一点，或把系统「声音 → 输入」的音量调高。这次没有上屏");
    return reject("no_audio", no_audio);
  }
  if (recording_ms < cfg.audio.min_record_ms)
    return reject("too_short", "按住 " + std::to_string(recording_ms) + "ms 太短了（至少 " +
                                   std::to_string(cfg.audio.min_record_ms) + "ms）：按住说完整句再松开");

  decode_task_ = task;
  emit_state();

  // The recording itself becomes the decode samples (it is not kept beyond
  // this point): gained in place, padded into the room kept for it.
  DecodeJob job;
  if (samples.size() >= kMinDecodeSamples) {
    // A gain changes the samples the detector heard: those are cut again.
    bool heard_as_is = !audio::gains(peak) && stream_model_ == cfg.models.vad;
    audio::apply_auto_gain(samples, peak);
    samples.resize(samples.size() + kTailPadding, 0.0f);
    job.samples = std::move(samples);
    if (stream && heard_as_is) {
      job.stream = std::exchange(stream, std::nullopt);
      if (predecoder_) job.book = predecoder_->book(), job.book_recording = recording_no_;
    }
  }
  samples = {};

  job.task = task;
  job.app = foreground_app_.value_or("");
  job.profile = sh_->profiles.lock()->active_row();
  job.voice_lock = cfg.audio.voice_lock && voicelock::load(cfg.dir).has_value();
  job.source_lock = cfg.audio.source_lock && path_exists(voicelock::model_path(cfg.dir));
  job.recording_ms = recording_ms;
  job.cfg = std::move(cfg);
  spawn_decode(std::move(job));
}

// A stop while an earlier decode still runs (a cancelled session's, say):
// the session ends at once, and its audio is kept for a retry instead of
// being lost.
void Worker::refuse_busy(std::optional<std::vector<float>> given) {
  std::vector<float> samples;
  if (given) {
    samples = std::move(*given);
  } else if (override_text_) {
    override_text_.reset();  // it belonged to this recording
    capture_.reset();
  } else {
    samples = take_recording();
  }
  config::Config cfg = config();
  size_t keep = static_cast<size_t>(std::max<uint64_t>(cfg.audio.max_record_secs, 1) * kRate);
  if (samples.size() > keep) samples.erase(samples.begin(), samples.end() - static_cast<ptrdiff_t>(keep));
  record_start_.reset();
  machine_.processing_since.reset();
  machine_.phase = Phase::Idle;
  emit_error("busy", "上一段还在识别，请稍后再试");
  if (!samples.empty()) keep_failed_audio(samples, !cfg.privacy.enabled && !sh_->test_mode.load());
  emit_state();
}

std::vector<float> Worker::take_recording() {
  std::vector<float> samples = std::move(recording_);
  recording_.clear();
  if (capture_) {
    std::move(*capture_).finish(samples);  // the last chunks
    capture_.reset();
  }
  return samples;
}

void Worker::trim_recording(size_t keep) {
  if (recording_.size() <= keep) return;
  size_t drop = recording_.size() - keep;
  recording_.erase(recording_.begin(), recording_.begin() + static_cast<ptrdiff_t>(drop));
  // The detector's windows and the level's chunks no longer start at the
  // first sample kept.
  end_stream();
  scan_.reset();
}

void Worker::end_stream() {
  if (stream_) sh_->stream_segmenter.park(stream_model_, std::move(*stream_).take());
  stream_.reset();
  if (predecoder_) predecoder_->book()->close(recording_no_);
}

void Worker::hand_over_segments() {
  if (!predecoder_) return;
  auto closed = stream_->closed();
  for (; handed_ < closed.size(); ++handed_)
    predecoder_->book()->add(recording_no_, handed_, closed[handed_].start, closed[handed_].samples);
}

void Worker::spawn_decode(DecodeJob job) {
  // A decode still under way there (the watchdog gave up on it) keeps its
  // thread to itself: this one gets a new thread.
  if (decoder_ && decoder_->busy()) decoder_.reset();
  try {
    if (!decoder_) decoder_ = std::make_unique<DecodeThread>(sh_);
    decoder_->post(std::move(job));
  } catch (const std::system_error& e) {
    // The stall watchdog ends the session; later stops must not stay busy.
    util::log_line(std::string("[dorv] 起不了识别线程：") + e.what());
    decode_task_.reset();
  }
}

}  // namespace dorv::lib
