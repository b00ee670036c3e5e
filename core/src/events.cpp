#include "events.h"

namespace dorv::events {

using nlohmann::json;

std::string dump(const json& value) {
  // nlohmann's default object is a std::map, so keys come out sorted; the
  // replace handler keeps a stray invalid byte from turning into a throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string envelope(std::string_view kind, uint64_t seq, uint64_t session, uint64_t generation, json payload) {
  if (!payload.is_object()) payload = json::object();
  json env = json::object();
  env["schema"] = 1;
  env["type"] = std::string(kind);
  env["seq"] = seq;
  env["session"] = session;
  env["generation"] = generation;
  env["payload"] = std::move(payload);
  return dump(env);
}

json error_payload(std::string_view code, std::string_view message) {
  return json{{"code", std::string(code)}, {"message", std::string(message)}};
}

json state_payload(std::string_view phase) { return json{{"phase", std::string(phase)}}; }

}  // namespace dorv::events
