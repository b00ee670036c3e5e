// Every event a core delivered, parsed, with the raw text kept, for tests
// and benchmarks to wait on (events arrive on core threads). Install it with
// the core's callback and `&log` as the user pointer. Standalone (std and
// nlohmann only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dorv::test {

class EventLog {
 public:
  using json = nlohmann::json;
  // What a payload must satisfy; empty matches any.
  using Pred = std::function<bool(const json& payload)>;

  // `wait` bounds every wait that names no bound of its own.
  explicit EventLog(std::chrono::milliseconds wait = std::chrono::seconds(30)) : wait_(wait) {}

  static void cb(const char* text, void* user) { static_cast<EventLog*>(user)->add(text); }

  void add(const char* text) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      raw_.emplace_back(text);
      parsed_.push_back(json::parse(text));
      hook = on_event_;
    }
    cv_.notify_all();
    if (hook) hook();
  }

  size_t size() {
    std::lock_guard<std::mutex> l(m_);
    return parsed_.size();
  }

  // The index of the first event at or after `from` of `type` whose payload
  // holds all of `fields`; waits up to `limit` (none: the log's bound).
  std::optional<size_t> wait(size_t from, const std::string& type, const json& fields = json::object(),
                             std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return wait_until(
        from, type, [&fields](const json& p) { return holds(p, fields); }, limit);
  }

  // The same for a payload that satisfies `pred`.
  std::optional<size_t> wait_until(size_t from, const std::string& type, const Pred& pred,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<size_t> found;
    cv_.wait_for(l, limit.value_or(wait_), [&] {
      for (size_t i = from; i < parsed_.size(); ++i)
        if (parsed_[i]["type"] == type && (!pred || pred(parsed_[i]["payload"]))) return found = i, true;
      return false;
    });
    return found;
  }

  size_t count(size_t from, const std::string& type, const json& fields = json::object()) {
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (size_t i = from; i < parsed_.size(); ++i)
      n += parsed_[i]["type"] == type && holds(parsed_[i]["payload"], fields);
    return n;
  }

  // The payloads of every event of `type`, in order.
  std::vector<json> all(const std::string& type) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<json> out;
    for (const auto& ev : parsed_)
      if (ev["type"] == type) out.push_back(ev["payload"]);
    return out;
  }

  json at(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return parsed_.at(i);
  }
  std::string raw(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return raw_.at(i);
  }
  // Runs after every event, outside the log's lock.
  void on_event(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(m_);
    on_event_ = std::move(hook);
  }

 private:
  static bool holds(const json& payload, const json& fields) {
    for (auto& [k, v] : fields.items())
      if (!payload.contains(k) || payload[k] != v) return false;
    return true;
  }

  std::chrono::milliseconds wait_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
  std::vector<json> parsed_;
  std::function<void()> on_event_;
};

}  // namespace dorv::test
