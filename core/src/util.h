// Shared helpers of the core: UTF-8 handling, Unicode trimming and
// lower-casing, shortest float text, local time, the guarded environment and
// the diagnostic line writer. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::util {

// --- UTF-8 ---------------------------------------------------------------
bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view s);
// Decodes valid UTF-8 (invalid bytes decode as U+FFFD).
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
// Number of Unicode scalar values.
size_t char_count(std::string_view s);
// The first `n` characters.
std::string take_chars(std::string_view s, size_t n);

// --- white space and case ---------------------------------------------------
bool is_white_space(char32_t c);  // the Unicode White_Space property
std::string trim(std::string_view s);
std::string trim_end(std::string_view s);  // trailing white space only
bool is_blank(std::string_view s);         // empty after trim
std::string ascii_lower(std::string_view s);
std::string to_lower(std::string_view s);  // full Unicode lower-casing

// --- text -------------------------------------------------------------------
// The parts appended one after another. Written so rather than as
// `"h" + std::to_string(n)`: GCC 12 at -O3 inlines that operator's insert at
// the front of the number's string and reports a false -Wrestrict for it.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  ((out += parts), ...);
  return out;
}

// --- TOML -----------------------------------------------------------------
// A TOML basic string: backslash, quote and control characters escaped,
// everything else as is, so the text reads back exactly. With `named_bf`
// off, backspace and form feed are written as \u escapes like the other
// control characters (the polish profiles' file wants that).
std::string toml_basic_string(std::string_view s, bool named_bf = true);

// --- numbers ----------------------------------------------------------------
// An unsigned decimal number with one optional leading '+'; none for an
// empty text, any other character or an overflow.
std::optional<uint64_t> parse_u64(std::string_view s);
// Shortest decimal text that reads back as the same float ("0.62").
std::string f32_text(float v);
// The float widened to double, shortest text of that double ("0.6200000047683716").
std::string f64_text(double v);

// --- time -------------------------------------------------------------------
// Local date/time formatted with strftime.
std::string local_time(std::time_t t, const char* fmt);
// RFC 3339 with whole seconds and the local offset ("2026-03-25T14:03:07+08:00",
// "Z" when the offset is zero).
std::string local_rfc3339(std::time_t t);
uint64_t unix_millis();
uint64_t unix_secs();

// --- environment ------------------------------------------------------------
// All reads and writes of the process environment made by Dorv go through
// these, under one mutex, so a test or an export that sets a variable never
// races a core thread that reads one.
namespace env {
// The value when set and valid UTF-8.
std::optional<std::string> get(const char* name);
// True when the variable is set (any content).
bool is_set(const char* name);
// True when set and not empty.
bool flag(const char* name);
void set(const char* name, const std::string& value);
void unset(const char* name);
// Every "NAME=value" entry, copied under the same mutex (the environment of
// a child process).
std::vector<std::string> snapshot();
}  // namespace env

// --- diagnostics --------------------------------------------------------------
// Writes one line to standard error in a single write (the text should carry
// its own "[dorv] " style prefix).
void log_line(std::string_view line);

}  // namespace dorv::util
