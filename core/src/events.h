// The event envelope every core event travels in, and the two payload shapes
// many kinds share. Pure functions: the worker and DorvCore::emit_event do
// the numbering and the delivery.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dorv::events {

// Compact JSON, keys in byte order, non-ASCII written as is (invalid UTF-8
// becomes U+FFFD), non-finite numbers as null.
std::string dump(const nlohmann::json& value);

// {"generation":..,"payload":..,"schema":1,"seq":..,"session":..,"type":..}
std::string envelope(std::string_view kind, uint64_t seq, uint64_t session, uint64_t generation,
                     nlohmann::json payload);

// {"code":..,"message":..}: the payload of `error` and `notice`.
nlohmann::json error_payload(std::string_view code, std::string_view message);

// {"phase":..}: the payload of `state`.
nlohmann::json state_payload(std::string_view phase);

}  // namespace dorv::events
