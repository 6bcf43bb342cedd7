/*
 * Renders transfer messages for logs: a transfer request becomes one line of protobuf text form,
 * and the other messages become compact JSON through Dump. FieldWriter builds the text on a
 * Cursor. Each FieldWriter call first reserves an upper bound with Room, so the Put calls do no
 * bounds checks. Cursor writes into a per-thread scratch buffer and copies the finished text to
 * the caller's string in one step. Strings are copied eight bytes at a time while a chunk needs no
 * escape, byte by byte otherwise.
 */
#include "agent/grpc/render.h"
#include "agent/grpc/log_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

namespace vexolt::grpc {
namespace {

// Bytes that the protobuf text format writes escaped: controls, DEL, quotes, backslash.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  // Bytes 0x00-0x1f. Together with DEL and the three quote and backslash characters, this is the
  // set ChunkNeedsEscape tests word-wise. The two must stay in step, or the fast path and PutByte
  // disagree.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = true;
  t['"'] = t['\''] = t['\\'] = true;
  return t;
}();

// True when one of the 8 bytes of x needs escaping (exact as a yes/no answer).
inline bool ChunkNeedsEscape(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 0x20 from a byte below 0x20 borrows into its high bit. The & ~x drops bytes that
  // already had the high bit set, so bytes from 0x80 up never count. For example, byte 0x0a
  // becomes 0xea, and ~0x0a also has the high bit, so the word reports a hit.
  const uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
  // XOR with a repeated character turns every byte equal to it into zero, so hasZero reports any
  // byte equal to that character.
  return (below20 | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\'')) | hasZero(x ^ (kOnes * '\\')) |
          hasZero(x ^ (kOnes * 0x7f))) != 0;
}

// Output cursor over a growable per-thread scratch buffer; Room(n) guarantees n more bytes,
// so the writes themselves need no checks. The text is appended to the caller's string at
// the end in one copy.
class Cursor {
 public:
  // Starts at the beginning of this thread's scratch buffer, so whatever an earlier Cursor wrote
  // there is overwritten. Before the first Grow the buffer is empty and both pointers are null.
  Cursor() : p_(Buf().data.get()), end_(p_ + Buf().cap) {}

  void Room(size_t n) {
    // Grows only when fewer than n bytes remain. Callers pass an upper bound for everything they
    // write before the next Room.
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  void Put(char c) { *p_++ = c; }
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // Escapes s as the protobuf text format does (C escapes; bytes from 0x80 up pass through
  // so UTF-8 text stays readable). Needs Room(4 * s.size() + 2).
  void PutQuoted(std::string_view s) {
    *p_++ = '"';
    const char* in = s.data();
    const char* stop = in + s.size();
    // A whole chunk is copied unchanged when no byte in it needs escaping; memcpy reads it without
    // alignment needs. A chunk with any such byte is written byte by byte, and the last 0-7 bytes
    // always go through PutByte.
    while (stop - in >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, in, 8);
      if (!ChunkNeedsEscape(chunk)) {
        std::memcpy(p_, in, 8);
        p_ += 8;
        in += 8;
        continue;
      }
      for (int i = 0; i < 8; ++i) PutByte(static_cast<unsigned char>(*in++));
    }
    while (in < stop) PutByte(static_cast<unsigned char>(*in++));
    *p_++ = '"';
  }
  // A number; a double in its shortest text that reads back to the same value ("12.5",
  // "1e+20", "nan", "-inf"). Needs Room(32).
  template <typename T>
  void PutNumber(T v) {
    // The 32-byte limit fits any int64_t (at most 20 characters) and the shortest form of any
    // double.
    p_ = std::to_chars(p_, p_ + 32, v).ptr;
  }

  void AppendTo(std::string* out) {
    // Copies everything written since the buffer start; the buffer itself stays for the next
    // Cursor on this thread.
    out->append(Buf().data.get(), static_cast<size_t>(p_ - Buf().data.get()));
    // Above kKeepBytes (4 MiB) the buffer is released, so the next Cursor starts again from a
    // fresh allocation in Grow.
    if (Buf().cap > kKeepBytes) Buf() = Scratch{};  // keep no huge buffer
  }

 private:
  struct Scratch {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
  };
  static constexpr size_t kKeepBytes = size_t{4} << 20;
  static Scratch& Buf() {
    // One buffer per thread, so renderings on different threads never share it.
    thread_local Scratch s;
    return s;
  }

  void PutByte(unsigned char c) {
    if (!kNeedsEscape[c]) {
      *p_++ = static_cast<char>(c);
      return;
    }
    *p_++ = '\\';
    switch (c) {
      case '\n': *p_++ = 'n'; break;
      case '\r': *p_++ = 'r'; break;
      case '\t': *p_++ = 't'; break;
      case '"':
      case '\'':
      case '\\': *p_++ = static_cast<char>(c); break;
      // Other controls and DEL become three octal digits, e.g. 0x01 gives \001 and 0x7f gives
      // \177. This is why one input byte may take four output bytes.
      default:
        *p_++ = static_cast<char>('0' + (c >> 6));
        *p_++ = static_cast<char>('0' + ((c >> 3) & 7));
        *p_++ = static_cast<char>('0' + (c & 7));
    }
  }
  void Grow(size_t n) {
    Scratch& b = Buf();
    const size_t used = static_cast<size_t>(p_ - b.data.get());
    // The new capacity is the largest of twice the old one, what is needed now, and 64 KiB. For
    // example, an empty buffer asked for 100 bytes gets 65536.
    const size_t cap = std::max({b.cap * 2, used + n, size_t{64} << 10});
    std::unique_ptr<char[]> bigger(new char[cap]);
    // Skipped on the first growth, when there is no old buffer to copy from.
    if (used > 0) std::memcpy(bigger.get(), b.data.get(), used);
    b.data = std::move(bigger);
    b.cap = cap;
    // Both pointers are rebased onto the new block, keeping the bytes already written.
    p_ = b.data.get() + used;
    end_ = b.data.get() + cap;
  }

  char* p_;
  char* end_;
};

// Writes "name: value" fields separated by single blanks, leaving out zero values.
class FieldWriter {
 public:
  explicit FieldWriter(Cursor* out) : out_(out) {}

  void String(std::string_view name, const std::string& v) {
    if (v.empty()) return;
    // Five covers the separator blank, ": " and the two quotes. 4 * v.size() covers a string whose
    // every byte becomes an octal escape.
    out_->Room(name.size() + 5 + 4 * v.size());
    Name(name);
    out_->PutQuoted(v);
  }
  void Int(std::string_view name, int64_t v) {
    if (v == 0) return;
    // Three covers the blank and ": "; 32 covers the number.
    out_->Room(name.size() + 3 + 32);
    Name(name);
    out_->PutNumber(v);
  }
  void Double(std::string_view name, double v) {
    // proto3 leaves out +0.0 only; -0.0 is written.
    if (v == 0 && !std::signbit(v)) return;
    out_->Room(name.size() + 3 + 32);
    Name(name);
    out_->PutNumber(v);
  }
  // Opens a nested message; returns its own writer.
  FieldWriter Open(std::string_view name) {
    out_->Room(name.size() + 3);
    // The nested writer shares out_. The caller must Close it before writing more fields through
    // the outer writer, or those fields land inside the nested message.
    Sep();
    out_->Put(name);
    out_->Put(" {");
    FieldWriter inner(out_);
    inner.first_ = false;  // "name { a: 1 }", "name { }"
    return inner;
  }
  void Close() {
    out_->Room(2);
    out_->Put(" }");
  }

 private:
  void Sep() {
    // The first field of a top-level writer gets no leading blank; later fields, and every field
    // of a nested writer, do.
    if (!first_) out_->Put(' ');
    first_ = false;
  }
  void Name(std::string_view name) {
    Sep();
    out_->Put(name);
    out_->Put(": ");
  }

  Cursor* out_;
  bool first_ = true;
};

std::string Dump(const nlohmann::ordered_json& j) {
  // Compact output (indent -1) with non-ASCII bytes kept as they are. Invalid UTF-8 is replaced
  // instead of throwing, so a bad upstream message still logs.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Works for any response type with total, invalid, latency, message and sessionid accessors.
// ordered_json keeps the keys in insertion order.
template <typename Resp>
std::string ResponseJson(const Resp& r) {
  nlohmann::ordered_json j;
  j["Total"] = r.total();
  j["Invalid"] = r.invalid();
  j["Latency"] = r.latency();
  j["Message"] = r.message();
  j["SessionId"] = r.sessionid();
  return Dump(j);
}

}  // namespace

// Fields are written in the order the library's short debug form uses, which the test compares
// against byte for byte.
void AppendTransferRequestText(const ::vexolt::TransferRequest& req, std::string* out) {
  Cursor cur;
  FieldWriter w(&cur);
  w.String("SessionId", req.sessionid());
  w.String("Ip", req.ip());
  for (const auto& mv : req.metricvalues()) {
    FieldWriter p = w.Open("MetricValues");
    p.String("Metric", mv.metric());
    p.String("Endpoint", mv.endpoint());
    p.String("Tags", mv.tags());
    p.Double("Value", mv.value());
    p.Int("Timestamp", mv.timestamp());
    p.String("MetricType", mv.metrictype());
    p.Int("Frequency", mv.frequency());
    p.Close();
  }
  // Token is never rendered.
  cur.AppendTo(out);
}

void LogRequestText(std::string_view prefix, std::string_view addr, const ::vexolt::TransferRequest& req) {
  // The text is appended straight into the line buffer LogLargeLine passes in, after the prefix,
  // the address and ",body: ".
  LogLargeLine(log::Level::kInfo, [&](std::string* line) {
    line->append(prefix);
    line->append(addr);
    line->append(",body: ");
    AppendTransferRequestText(req, line);
  });
}

std::string TransferRequestText(const ::vexolt::TransferRequest& req) {
  std::string out;
  AppendTransferRequestText(req, &out);
  return out;
}

std::string formatTransferStringRequest(const ::vexolt::TransferStringRequest& req) {
  // Every key is written even when empty or zero, each point carries only five fields, and the
  // token is never read.
  nlohmann::ordered_json j;
  j["sessionid"] = req.sessionid();
  j["ip"] = req.ip();
  auto values = nlohmann::ordered_json::array();
  for (const auto& mv : req.metricvalues()) {
    nlohmann::ordered_json p;
    p["metric"] = mv.metric();
    p["endpoint"] = mv.endpoint();
    p["tags"] = mv.tags();
    p["value"] = mv.value();
    p["timestamp"] = mv.timestamp();
    values.push_back(std::move(p));
  }
  j["metricvalues"] = std::move(values);
  return Dump(j);
}

std::string TransferResponseJson(const ::vexolt::TransferResponse& resp) { return ResponseJson(resp); }

std::string TransferStringResponseJson(const ::vexolt::TransferStringResponse& resp) {
  return ResponseJson(resp);
}

std::string HeartbeatAliveRequestJson(const ::vexolt::HeartbeatAliveRequest& req) {
  // Starting from object() makes an empty request dump as "{}" rather than "null".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!req.ip().empty()) j["Ip"] = req.ip();
  if (!req.sessionid().empty()) j["SessionId"] = req.sessionid();
  if (req.timestamp() != 0) j["TimeStamp"] = req.timestamp();
  if (req.count() != 0) j["Count"] = req.count();
  return Dump(j);
}

std::string HeartbeatAliveResponseJson(const ::vexolt::HeartbeatAliveResponse& resp) {
  nlohmann::ordered_json j;
  j["Ip"] = resp.ip();
  j["Count"] = resp.count();
  j["TimeStamp"] = resp.timestamp();
  return Dump(j);
}

}  // namespace vexolt::grpc
