/*
 * Checks, repairs and converts UTF-8, trims and lower-cases text, formats numbers and times,
 * guards the process environment and writes diagnostic lines. Checking, repairing and decoding
 * share one step, seq_len, which yields either a character with its length or the number of bytes
 * to give up on. Trimming decodes to code points, tests them and encodes the rest again, so
 * invalid bytes come back as U+FFFD. Lower-casing goes through UTF-16 and ICU, with an ASCII
 * fallback. The environment functions hold one mutex until their result has been copied out.
 */
#include "util.h"

#include <unicode/ustring.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace dorv::util {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// number of bytes that form the maximal invalid subpart.
size_t seq_len(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  // Range allowed for the second byte. Some lead bytes narrow it below; later bytes always use
  // 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    // E0 with a second byte below A0 would be an overlong form of something under U+0800.
    if (c == 0xE0) lo = 0xA0;
    // ED with a second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      // The k bytes matched so far form one invalid unit: E4 BD at the end of the text gives 2,
      // hence a single replacement.
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The offending byte is not counted, because it may start a valid sequence: in E4 41 only E4
      // is given up and "A" is read next.
      bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: E4 BD A0 goes 4, 0x13D, 0x4F60.
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = seq_len(s, i, cp, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = seq_len(s, i, cp, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // `bad` is at least 1 whenever seq_len returns 0, so the loop always moves forward.
      i += bad;
    }
  }
  return out;
}

// Picks the shortest form by value and puts six bits in each trailing byte: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = seq_len(s, i, cp, bad);
    if (n) {
      out.push_back(cp);
      i += n;
    } else {
      out.push_back(U'\uFFFD');
      i += bad;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Counts the bytes that are not continuation bytes, without decoding: "a你" has four bytes, two of
// which are counted.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string take_chars(std::string_view s, size_t n) {
  size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character n+1 rather than right after counting n, so the last
      // kept character retains its continuation bytes.
      if (seen == n) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::u32string u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_white_space(u[b])) ++b;
  while (e > b && is_white_space(u[e - 1])) --e;
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::string trim_end(std::string_view s) {
  std::u32string u = to_u32(s);
  size_t e = u.size();
  while (e > 0 && is_white_space(u[e - 1])) --e;
  return to_utf8(std::u32string_view(u).substr(0, e));
}

bool is_blank(std::string_view s) {
  for (char32_t c : to_u32(s))
    if (!is_white_space(c)) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  // u_strFromUTF8 reports an error on malformed input, so the text is repaired first.
  std::string in = lossy_utf8(s);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, in.data(), static_cast<int32_t>(in.size()), &st);
  // Measuring without a buffer leaves a buffer overflow error in `st`, and ICU calls return at
  // once when entered with a failure. The status is therefore cleared before each following call.
  st = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  u_strFromUTF8(src.data(), n16, nullptr, in.data(), static_cast<int32_t>(in.size()), &st);
  if (U_FAILURE(st)) return ascii_lower(in);
  st = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so the result does not depend on the user's
  // language. The length is measured again because it can change: "İ" becomes "i" plus a combining
  // dot.
  int32_t need = u_strToLower(nullptr, 0, src.data(), n16, "", &st);
  st = U_ZERO_ERROR;
  std::u16string low(static_cast<size_t>(need), u'\0');
  u_strToLower(low.data(), need, src.data(), n16, "", &st);
  if (U_FAILURE(st)) return ascii_lower(in);
  st = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, low.data(), need, &st);
  st = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(n8), '\0');
  u_strToUTF8(out.data(), n8, nullptr, low.data(), need, &st);
  if (U_FAILURE(st)) return ascii_lower(in);
  return out;
}

namespace {
template <class F>
std::string shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // The test below also looks for "e" and "n", so "1e+20", "inf" and "nan" get no ".0" added.
  std::string s(buf, r.ptr);
  // Integral values keep one decimal so they read as floats ("1.0").
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` never wraps. With v = 1844674407370955161 the limit for d =
    // 5 is that same number and passes; for d = 6 it is one less and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string f32_text(float v) { return shortest(v); }
std::string toml_basic_string(std::string_view s, bool named_bf) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that the bytes of multi-byte characters compare as 80 and above, not as
    // negative values below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\b':
        if (named_bf) {
          out += "\\b";
          continue;
        }
        break;
      case '\f':
        if (named_bf) {
          out += "\\f";
          continue;
        }
        break;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string f64_text(double v) { return shortest(v); }

std::string local_time(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string local_rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive before the division so that the sign appears once: -12600 gives 3 hours and 30
  // minutes, "-03:30".
  if (off < 0) off = -off;
  char tz[48];
  std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return s + tz;
}

uint64_t unix_millis() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t unix_secs() { return unix_millis() / 1000; }

namespace env {
namespace {
// Created on first use, so it is ready even for a caller that runs during static initialization.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(const char* name) {
  std::lock_guard<std::mutex> l(env_mutex());
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  // Copied while the lock is held, since a later set or unset may invalidate the pointer from
  // getenv.
  return std::string(v);
}

bool is_set(const char* name) {
  std::lock_guard<std::mutex> l(env_mutex());
  return std::getenv(name) != nullptr;
}

bool flag(const char* name) {
  std::lock_guard<std::mutex> l(env_mutex());
  const char* v = std::getenv(name);
  return v && *v;
}

void set(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> l(env_mutex());
  ::setenv(name, value.c_str(), 1);
}

void unset(const char* name) {
  std::lock_guard<std::mutex> l(env_mutex());
  ::unsetenv(name);
}

std::vector<std::string> snapshot() {
  std::lock_guard<std::mutex> l(env_mutex());
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}
}  // namespace env

void log_line(std::string_view line) {
  // Text and line end are joined in a copy so that one write carries both; a line end already
  // there is not doubled.
  std::string s(line);
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  ssize_t r = ::write(STDERR_FILENO, s.data(), s.size());
  (void)r;
}

}  // namespace dorv::util
