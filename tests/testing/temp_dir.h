#pragma once
// Small helpers shared by the tests: a temporary directory removed afterwards, file
// writing and reading, and a free loopback port.

#include <string>

namespace vexolt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path, creating parent directories.
void WriteFile(const std::string& path, const std::string& content);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Path of a built binary (build/bin/<name>).
std::string BinaryPath(const std::string& name);
// Path under the source tree.
std::string SourcePath(const std::string& rel);

}  // namespace vexolt::testing
