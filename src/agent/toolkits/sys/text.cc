/*
 * Small text helpers for proc-style files: an ASCII white-space test, trimming, splitting into
 * fields, line-by-line reading and number parsing with std::from_chars, whose errors are worded
 * like Go's strconv messages. Trim, SplitFields and NextLine return views into the caller's text,
 * so that text must outlive their results.
 */
#include "agent/toolkits/sys/text.h"

#include <absl/status/status.h>
#include <fmt/format.h>

#include <charconv>

namespace vexolt::sys {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// out is cleared and refilled so a caller can reuse one vector for many lines; "  a\tb " gives "a"
// and "b".
void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // A run of white space at the end leaves i == start, and this test keeps it from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  SplitFields(line, out);
  return out;
}

std::string_view NextLine(std::string_view& text) {
  const size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  // Without a newline, substr(0, npos) returns the whole rest and text becomes empty. "a\n" gives
  // "a" and leaves text empty, so a trailing newline yields no extra empty line.
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

absl::StatusOr<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  // Syntax is judged before range: "99999999999999999999x" stops short of its end and counts as
  // invalid syntax, not out of range.
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return absl::InvalidArgumentError(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  // A clean run of digits above 64 bits, e.g. "18446744073709551616", lands here.
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(fmt::format("parsing \"{}\": value out of range", s));
  }
  return v;
}

absl::StatusOr<double> ParseFloat(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading '-' but not a '+'.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  double v = 0;
  const char* end = digits.data() + digits.size();
  // General format takes fixed and exponent forms and the words inf and nan; hexadecimal is not
  // accepted.
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, std::chars_format::general);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return absl::InvalidArgumentError(
        fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
  }
  // For example "1e400", which exceeds double range.
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(
        fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", s));
  }
  return v;
}

}  // namespace vexolt::sys
