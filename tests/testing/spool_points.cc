#include "testing/spool_points.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "sink/sink_server.h"
#include "testing/temp_dir.h"

namespace vexolt::testing {
namespace {

bool ParseDriverTags(std::string_view tags, DriverKey* key) {
  constexpr std::string_view kRun = "run=";
  constexpr std::string_view kSeq = ",seq=";
  if (!tags.starts_with(kRun)) return false;
  tags.remove_prefix(kRun.size());
  const size_t comma = tags.find(kSeq);
  if (comma == std::string_view::npos) return false;
  std::string_view run = tags.substr(0, comma);
  std::string_view seq = tags.substr(comma + kSeq.size());
  auto parse = [](std::string_view s, int64_t* v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  return parse(run, &key->first) && parse(seq, &key->second);
}

bool IsDecimalName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool DriverPointKey(const funcs::MetricValue& p, DriverKey* key) {
  if (p.metric() != "spool.driver.point" || p.endpoint() != "127.0.0.2" || p.metrictype() != "gauge" ||
      p.frequency() != 1) {
    return false;
  }
  return ParseDriverTags(p.tags(), key) && p.value() == static_cast<double>(key->second);
}

SpoolContent SpoolTail::Read(const std::string& dir) {
  SpoolContent out;
  std::map<std::string, size_t> done;
  for (const auto& name : SpoolFileNames(dir)) {
    out.files.push_back(name);
    const std::string text = ReadFile(dir + "/" + name);
    size_t start = 0;
    if (auto it = done_.find(name); it != done_.end() && it->second <= text.size()) start = it->second;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto p = funcs::FromJson(std::string_view(text).substr(start, nl - start));
      DriverKey key;
      if (p.ok() && DriverPointKey(*p, &key)) {
        out.points.insert(key);
      } else {
        ++out.corrupt_lines;
      }
    }
    done[name] = start;
    if (start < text.size()) out.torn[name] = {text.substr(start), static_cast<int64_t>(text.size())};
  }
  done_ = std::move(done);
  return out;
}

std::vector<std::string> SpoolFileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (IsDecimalName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool TornLineKey(const std::string& text, DriverKey* key) {
  // The tags field is written whole or the key is not known.
  const size_t at = text.find("run=");
  if (at == std::string::npos) return false;
  const size_t end = text.find('"', at);
  if (end == std::string::npos) return false;
  return ParseDriverTags(std::string_view(text).substr(at, end - at), key);
}

std::map<DriverKey, int> ReceivedDriverPoints(const sink::SinkServer& sink, int64_t* broken) {
  std::map<DriverKey, int> got;
  *broken = 0;
  for (const auto& req : sink.UpdateRequests()) {
    for (const auto& p : req.metricvalues()) {
      DriverKey key;
      if (DriverPointKey(p, &key)) {
        ++got[key];
      } else {
        ++*broken;
      }
    }
  }
  return got;
}

std::map<std::string, std::string> TreeSnapshot(const std::string& root, const std::vector<std::string>& excluded) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    if (std::any_of(excluded.begin(), excluded.end(), [&](const std::string& x) { return path == x; })) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string content;
    if (S_ISREG(st.st_mode)) content = ReadFile(path);
    out[fs::relative(it->path(), root).string()] =
        fmt::format("mode {:o} size {} mtime {}.{} hash {}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, std::hash<std::string>{}(content));
  }
  return out;
}

int64_t LastProduced(const std::string& out) {
  constexpr std::string_view kProduced = "produced ";
  const size_t at = out.rfind(kProduced);
  if (at == std::string::npos) return 0;
  int64_t n = 0;
  std::from_chars(out.data() + at + kProduced.size(), out.data() + out.size(), n);
  return n;
}

}  // namespace vexolt::testing
