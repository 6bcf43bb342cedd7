#pragma once
// Shared pieces of the fuzz targets: the input as text and the failure of a property check.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexolt::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Reports a broken property on standard error and aborts, so the fuzzer saves the input.
[[noreturn]] void Fail(std::string_view what);

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

}  // namespace vexolt::fuzz
