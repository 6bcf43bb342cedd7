#pragma once
// Small pure helpers for the text of /proc and /etc files: lines, white-space fields and
// numbers with the error texts that the collectors log.

#include <absl/status/statusor.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexolt::sys {

// ASCII white space: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);
// s without the white space (as IsSpace) at either end.
std::string_view Trim(std::string_view s);

// Splits at runs of white space; no empty fields.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);
std::vector<std::string_view> SplitFields(std::string_view line);

// Equal but for the case of ASCII letters (HTTP header values, JSON keys).
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes the next line off the front of text (without its "\n"); the last line may lack one.
// Call only while text is not empty.
std::string_view NextLine(std::string_view& text);

// Unsigned decimal, digits only (no sign, no blanks), within 64 bits. Errors:
// `parsing "<s>": invalid syntax`, `parsing "<s>": value out of range`.
absl::StatusOr<uint64_t> ParseUint(std::string_view s);

// A decimal floating-point number (optional sign, fraction, exponent; "inf" and "nan" as
// words), the whole text. Errors: `strconv.ParseFloat: parsing "<s>": invalid syntax` and
// `strconv.ParseFloat: parsing "<s>": value out of range`.
absl::StatusOr<double> ParseFloat(std::string_view s);

}  // namespace vexolt::sys
