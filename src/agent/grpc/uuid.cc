#include "agent/grpc/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace vexolt::grpc {
namespace {

// Random bytes are fetched from the kernel in blocks and handed out 16 at a time, so a
// UUID costs one system call per 16 UUIDs.
class RandomBytes {
 public:
  void Take(uint8_t* out, size_t n) {
    if (pos_ + n > sizeof(buf_)) Refill();
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
  }

 private:
  void Refill() {
    size_t got = 0;
    while (got < sizeof(buf_)) {
      ssize_t r = getrandom(buf_ + got, sizeof(buf_) - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got < sizeof(buf_)) {
      // No getrandom (very old kernel): std::random_device reads the same kernel pool.
      std::random_device rd;
      for (size_t i = got; i < sizeof(buf_); i += sizeof(uint32_t)) {
        uint32_t v = rd();
        std::memcpy(buf_ + i, &v, std::min(sizeof(v), sizeof(buf_) - i));
      }
    }
    pos_ = 0;
  }

  uint8_t buf_[256];
  size_t pos_ = sizeof(buf_);
};

}  // namespace

std::string NewUUID() {
  thread_local RandomBytes source;
  uint8_t b[16];
  source.Take(b, sizeof(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t j = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++j;
    out[j++] = kHex[b[i] >> 4];
    out[j++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace vexolt::grpc
