// JSON form of the configuration record: parsing with case-insensitive keys and the
// compact dump. Both walk the same field tables, so a key is spelled once.

#include <cmath>
#include <cstdint>
#include <concepts>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_replace.h>
#include <nlohmann/json.hpp>

#include "agent/config/load.h"

namespace vexolt::config {
namespace {

using Json = nlohmann::ordered_json;

// Field tables: v(key, field) for every field in the file's order. C is the record type,
// const or not, so parsing and dumping share them.
template <class C, class T>
concept Is = std::same_as<std::remove_const_t<C>, T>;

// There is one VisitFields overload per record type, chosen by the Is constraint, so one table
// serves both a const record for dumping and a mutable one for decoding. The order of the v calls
// is the order of keys in the dumped JSON.
template <class C, class V> requires Is<C, PluginConfig>
void VisitFields(C& c, V&& v) {
  v("dir", c.Dir);
  v("wget", c.Wget);
}

template <class C, class V> requires Is<C, HeartbeatConfig>
void VisitFields(C& c, V&& v) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("alive_interval", c.AliveInterval);
}

template <class C, class V> requires Is<C, TransferConfig>
void VisitFields(C& c, V&& v) {
  v("addr", c.Addr);
  v("ns", c.Ns);
  v("gray", c.Gray);
  v("enabled", c.Enabled);
  v("interval", c.Interval);
  v("timeout", c.Timeout);
  v("token", c.Token);
}

template <class C, class V> requires Is<C, IntervalConfig>
void VisitFields(C& c, V&& v) {
  v("cpu", c.Cpu);
  v("net", c.Net);
  v("mem", c.Mem);
  v("load", c.Load);
  v("diskio", c.DiskIo);
  v("agent", c.Agent);
}

template <class C, class V> requires Is<C, LogConfig>
void VisitFields(C& c, V&& v) {
  v("logdir", c.Logdir);
  v("logprefix", c.Logprefix);
  v("logsuffix", c.Logsuffix);
  v("logsize", c.Logsize);
  v("logtotalsize", c.Logtotalsize);
  v("loglevel", c.Loglevel);
  v("logretention", c.Logretention);
}

template <class C, class V> requires Is<C, LimitConfig>
void VisitFields(C& c, V&& v) {
  v("cpu", c.Cpu);
  v("memory", c.Memory);
}

template <class C, class V> requires Is<C, BlackWhiteList>
void VisitFields(C& c, V&& v) {
  v("whitelist", c.WhiteList);
  v("blacklist", c.Blacklist);
}

template <class C, class V> requires Is<C, DiskStatsConfig>
void VisitFields(C& c, V&& v) {
  // This key is camel case, unlike most keys. Decoding still matches it regardless of case.
  v("deviceName", c.DeviceName);
}

template <class C, class V> requires Is<C, FileSysConfig>
void VisitFields(C& c, V&& v) {
  v("fileSystem", c.FileSystem);
  v("mountDevice", c.MountDevice);
  v("mountPoint", c.MountPoint);
}

template <class C, class V> requires Is<C, CollectorConfig>
void VisitFields(C& c, V&& v) {
  v("ifaceprefix", c.IfacePrefix);
  v("diskstats", c.DiskStats);
  v("filesys", c.FileSys);
}

template <class C, class V> requires Is<C, HttpConfig>
void VisitFields(C& c, V&& v) {
  v("enabled", c.Enabled);
  v("listen_port", c.ListenPort);
  v("max_body_bytes", c.MaxBodyBytes);
}

template <class C, class V> requires Is<C, PackageConfig>
void VisitFields(C& c, V&& v) {
  v("size", c.Size);
  v("frequency", c.Frequency);
  v("queuelen", c.Queuelen);
}

template <class C, class V> requires Is<C, ResenderConfig>
void VisitFields(C& c, V&& v) {
  v("enabled", c.Enabled);
  v("splittime", c.Splittime);
  v("retentiontime", c.Retentiontime);
  v("datadir", c.Datadir);
  v("datadirgray", c.Datadirgray);
}

template <class C, class V> requires Is<C, HostConfig>
void VisitFields(C& c, V&& v) {
  v("root", c.Root);
}

template <class C, class V> requires Is<C, KlogConfig>
void VisitFields(C& c, V&& v) {
  v("path", c.Path);
}

template <class C, class V> requires Is<C, GlobalConfig>
void VisitFields(C& c, V&& v) {
  v("ip", c.Ip);
  v("zk", c.Zk);
  v("plugin", c.Plugin);
  v("heartbeat", c.Heartbeat);
  v("transfer", c.Transfer);
  v("interval", c.Interval);
  v("log", c.Log);
  v("limit", c.Limit);
  v("collector", c.Collector);
  v("http", c.Http);
  v("package", c.Package);
  // The file's key for the Resender section is "resend".
  v("resend", c.Resender);
  v("host", c.Host);
  v("klog", c.Klog);
}

// Any type with a VisitFields overload is a Record. That makes the section overloads of Decode and
// Encode apply to it instead of the scalar ones.
template <class T>
concept Record = requires(T& t) { VisitFields(t, [](const char*, auto&) {}); };

// --- parsing -------------------------------------------------------------------------

std::string Kind(const Json& j) {
  // Numbers of every kind report "number" and booleans "bool". Other kinds use the library's type
  // name, such as "string", "array" or "null".
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return j.type_name();
}

// Builds messages such as "json: cannot unmarshal string into config field log.logsize of type
// int64". At the top level the path is empty, so the " field " part is left out.
absl::Status TypeError(const std::string& what, const std::string& path, const char* type) {
  return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", what, " into config",
                                                 path.empty() ? "" : " field ", path, " of type ", type));
}

// A JSON null leaves a scalar unchanged, and empties a list or a section.
absl::Status Decode(const Json& j, std::string& out, const std::string& path) {
  // Null returns before any assignment, so the field keeps its default or earlier value.
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_string()) return TypeError(Kind(j), path, "string");
  out = j.get_ref<const std::string&>();
  return absl::OkStatus();
}

absl::Status Decode(const Json& j, bool& out, const std::string& path) {
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_boolean()) return TypeError(Kind(j), path, "bool");
  out = j.get<bool>();
  return absl::OkStatus();
}

absl::Status Decode(const Json& j, double& out, const std::string& path) {
  if (j.is_null()) return absl::OkStatus();
  // Any JSON number is accepted, integer or not; 2 decodes to 2.0.
  if (!j.is_number()) return TypeError(Kind(j), path, "float64");
  out = j.get<double>();
  return absl::OkStatus();
}

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
absl::Status Decode(const Json& j, T& out, const std::string& path) {
  // Every integer type that is not 8 bytes reports "int", including int32_t fields such as
  // limit.memory.
  constexpr const char* type = sizeof(T) == 8 ? "int64" : "int";
  if (j.is_null()) return absl::OkStatus();
  if (!j.is_number()) return TypeError(Kind(j), path, type);
  const auto number_error = [&] { return TypeError("number " + j.dump(), path, type); };
  // The library holds non-negative integers as unsigned, so they are checked only against max. For
  // example, 3000000000 for an int field exceeds 2147483647 and fails with "number 3000000000".
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return number_error();
    out = static_cast<T>(u);
  } else if (j.is_number_integer()) {
    // Only negative integers reach this branch, and they are checked against both bounds.
    const int64_t i = j.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return number_error();
    }
    out = static_cast<T>(i);
  } else {
    return number_error();  // a fraction or an exponent
  }
  return absl::OkStatus();
}

absl::Status Decode(const Json& j, std::vector<std::string>& out, const std::string& path) {
  if (j.is_null()) {
    out.clear();
    return absl::OkStatus();
  }
  if (!j.is_array()) return TypeError(Kind(j), path, "[]string");
  // Items are collected separately and moved in only on success. A bad element, such as
  // collector.ifaceprefix[2] holding a number, leaves the old list in place.
  std::vector<std::string> items;
  items.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    std::string item;
    if (absl::Status st = Decode(j[i], item, absl::StrCat(path, "[", i, "]")); !st.ok()) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return absl::OkStatus();
}

// Top-level keys get no leading dot, so "log" and then "logsize" gives "log.logsize".
std::string JoinPath(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : absl::StrCat(path, ".", key);
}

template <Record T>
absl::Status Decode(const Json& j, T& out, const std::string& path) {
  if (j.is_null()) {
    // Null resets the whole section to its default-initialised values. For http, that restores
    // kDefaultMaxBodyBytes.
    out = T{};
    return absl::OkStatus();
  }
  if (!j.is_object()) return TypeError(Kind(j), path, "object");
  // Keys in document order; a key repeated in another letter case decodes into the same
  // field again, like a second occurrence of the key.
  for (const auto& item : j.items()) {
    // Named rather than bound: clang before 16 cannot capture structured bindings.
    const std::string& key = item.key();
    const Json& value = item.value();
    bool found = false;
    absl::Status st;
    // Each pass walks the whole table. The found flag lets only the first matching field take the
    // value, and the exact-spelling pass runs before the case-insensitive one, so "IP" still fills
    // ip.
    const auto try_field = [&](bool exact) {
      VisitFields(out, [&](const char* name, auto& field) {
        if (found) return;
        if (exact ? key == name : absl::EqualsIgnoreCase(key, name)) {
          found = true;
          st = Decode(value, field, JoinPath(path, name));
        }
      });
    };
    try_field(true);
    // A key that matches no field in either pass leaves found false and st Ok, so unknown keys are
    // ignored.
    if (!found) try_field(false);
    // The first failing field ends decoding. Fields decoded before it keep their new values in
    // out.
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

// --- dumping ---------------------------------------------------------------------------

Json Encode(const std::string& v) { return v; }
Json Encode(bool v) { return v; }
Json Encode(const std::vector<std::string>& v) { return Json(v); }

Json Encode(double v) {
  // Whole numbers print without a fraction ("2", not "2.0").
  if (v > -1e15 && v < 1e15 && v == std::trunc(v)) {
    return static_cast<int64_t>(v);
  }
  return v;
}

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
Json Encode(T v) {
  // Widening to int64 keeps every int and int32_t value exact.
  return static_cast<int64_t>(v);
}

template <Record T>
Json Encode(const T& rec) {
  // ordered_json keeps insertion order, so the object's keys come out in table order.
  Json obj = Json::object();
  VisitFields(rec, [&](const char* name, const auto& field) { obj[name] = Encode(field); });
  return obj;
}

}  // namespace

absl::StatusOr<GlobalConfig> ParseConfig(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    // Only a message that starts with the library prefix and contains "] " is trimmed; any other
    // message is kept whole.
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
      what.erase(0, pos + 2);
    }
    return absl::InvalidArgumentError(what);
  }
  GlobalConfig cfg;
  // Decoding fills a default GlobalConfig, so keys absent from the text keep the struct's
  // defaults.
  if (absl::Status st = Decode(j, cfg, ""); !st.ok()) return st;
  // Defaults are applied after decoding, so an absent key, a null and an empty string all end with
  // the default. A max_body_bytes of 0 or below becomes kDefaultMaxBodyBytes.
  if (cfg.Transfer.Token.empty()) cfg.Transfer.Token = kDefaultUploadToken;
  if (cfg.Host.Root.empty()) cfg.Host.Root = kDefaultHostRoot;
  if (cfg.Klog.Path.empty()) cfg.Klog.Path = kDefaultKlogPath;
  if (cfg.Http.MaxBodyBytes <= 0) cfg.Http.MaxBodyBytes = kDefaultMaxBodyBytes;
  return cfg;
}

std::string ConfigToJson(const GlobalConfig& cfg) {
  Json j = Encode(cfg);
  // Encode always writes a transfer object, so the erase finds it and the token never appears in
  // the output.
  j["transfer"].erase("token");
  // The output is compact (-1) and ensure_ascii is off. Invalid UTF-8 in a string is replaced with
  // U+FFFD instead of throwing.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return absl::StrReplaceAll(out, {{"<", "\\u003c"},
                                   {">", "\\u003e"},
                                   {"&", "\\u0026"},
                                   {"\xE2\x80\xA8", "\\u2028"},
                                   {"\xE2\x80\xA9", "\\u2029"}});
}

}  // namespace vexolt::config
