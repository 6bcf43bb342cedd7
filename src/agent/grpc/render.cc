#include "agent/grpc/render.h"
#include "agent/grpc/log_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <nlohmann/json.hpp>

namespace vexolt::grpc {
namespace {

// Bytes that the protobuf text format writes escaped: controls, DEL, quotes, backslash.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t[0x7f] = true;
  t['"'] = t['\''] = t['\\'] = true;
  return t;
}();

// Escapes a string as the protobuf text format does (C escapes; bytes from 0x80 up pass
// through so UTF-8 text stays readable).
void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out->append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '"': out->append("\\\""); break;
      case '\'': out->append("\\'"); break;
      case '\\': out->append("\\\\"); break;
      default: {
        const char oct[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
        out->append(oct, 4);
      }
    }
  }
  out->append(s.data() + run, s.size() - run);
  out->push_back('"');
}

// Appends a number; a double in its shortest text that reads back to the same value
// ("12.5", "1e+20", "nan", "-inf").
template <typename T>
void AppendNumber(T v, std::string* out) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, static_cast<size_t>(end - buf));
}

// Writes "name: value" fields separated by single blanks, leaving out zero values.
class FieldWriter {
 public:
  explicit FieldWriter(std::string* out) : out_(out) {}

  void String(std::string_view name, const std::string& v) {
    if (v.empty()) return;
    Name(name);
    AppendQuoted(v, out_);
  }
  void Int(std::string_view name, int64_t v) {
    if (v == 0) return;
    Name(name);
    AppendNumber(v, out_);
  }
  void Double(std::string_view name, double v) {
    // proto3 leaves out +0.0 only; -0.0 is written.
    if (v == 0 && !std::signbit(v)) return;
    Name(name);
    AppendNumber(v, out_);
  }
  // Opens a nested message; returns its own writer.
  FieldWriter Open(std::string_view name) {
    Sep();
    out_->append(name);
    out_->append(" {");
    FieldWriter inner(out_);
    inner.first_ = false;  // "name { a: 1 }", "name { }"
    return inner;
  }
  void Close() { out_->append(" }"); }

 private:
  void Sep() {
    if (!first_) out_->push_back(' ');
    first_ = false;
  }
  void Name(std::string_view name) {
    Sep();
    out_->append(name);
    out_->append(": ");
  }

  std::string* out_;
  bool first_ = true;
};

std::string Dump(const nlohmann::ordered_json& j) {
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

void AppendTransferRequestText(const ::vexolt::TransferRequest& req, std::string* out) {
  // About 150 bytes per typical point; one reservation instead of repeated growth.
  out->reserve(out->size() + 96 + static_cast<size_t>(req.metricvalues_size()) * 192);
  FieldWriter w(out);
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
}

void LogRequestText(std::string_view prefix, std::string_view addr, const ::vexolt::TransferRequest& req) {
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
