// A sound server in memory for tests and benchmarks: devices with scripted
// names, formats and failures, and streams that the test drives by hand
// (typed buffers in, stream errors and device loss) on its own thread.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"

namespace dorv::audio::fake {

// What the test sees of the stream built on a device.
struct StreamState {
  DataCallback on_data;
  ErrorCallback on_error;
  InputConfig config;
  bool playing = false;
  bool released = false;
  bool lost = false;
};

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<StreamState> st, std::optional<std::string> play_error)
      : st_(std::move(st)), play_error_(std::move(play_error)) {}
  ~FakeStream() override { st_->released = true; }
  Status play() override {
    if (play_error_) return err(*play_error_);
    st_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<StreamState> st_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(std::string name, InputConfig config = {48000, 2, SampleFormat::F32})
      : name_(std::move(name)), configs_(std::vector<InputConfig>{config}), default_(config) {}

  // Scripted answers.
  Result<std::string> name_;
  Result<std::vector<InputConfig>> configs_;
  Result<InputConfig> default_;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;

  // The last stream built on this device.
  std::shared_ptr<StreamState> stream;

  Result<std::string> name() const override { return name_; }
  Result<std::vector<InputConfig>> input_configs() const override { return configs_; }
  Result<InputConfig> default_input_config() const override { return default_; }
  Result<std::unique_ptr<Stream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                     ErrorCallback on_error) override {
    if (build_error) return err(*build_error);
    stream = std::make_shared<StreamState>();
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    stream->config = config;
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(stream, play_error));
  }

  // One hardware buffer, as the server would deliver it (nothing once the
  // stream is released, paused or lost).
  template <class T>
  void feed(const std::vector<T>& samples) {
    if (!stream || !stream->playing || stream->released || stream->lost) return;
    stream->on_data(InputBuffer(std::span<const T>(samples)));
  }
  // A stream error; with `lost` the device is gone and no more data comes.
  void fail(const std::string& description, bool lost = true) {
    if (!stream || stream->released) return;
    stream->lost = stream->lost || lost;
    stream->on_error(description);
  }
};

class FakeHost final : public Host {
 public:
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_;
  std::optional<std::string> enumerate_error;
  // Enumerations answered so far; the hook runs before each one (to make a
  // device vanish between two of them, say).
  int enumerations = 0;
  std::function<void(FakeHost&)> before_enumerate;

  Result<std::vector<std::shared_ptr<Device>>> devices() override {
    if (before_enumerate) before_enumerate(*this);
    ++enumerations;
    if (enumerate_error) return err(*enumerate_error);
    return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
  }
  std::shared_ptr<Device> default_input_device() override { return default_; }

  std::shared_ptr<FakeDevice> add(std::string name, InputConfig config = {48000, 2, SampleFormat::F32}) {
    auto d = std::make_shared<FakeDevice>(std::move(name), config);
    devices_.push_back(d);
    return d;
  }
};

}  // namespace dorv::audio::fake
