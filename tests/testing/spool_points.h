#pragma once
// How the spool's end-to-end tests look at spool directories, at what the upstream received
// and at the files around the spool. The points are those of the spool-driver program:
// tags "run=<run>,seq=<n>" and the value n.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/funcs/metric.h"

namespace vexolt::sink {
class SinkServer;
}

namespace vexolt::testing {

// A driver point: (run, seq).
using DriverKey = std::pair<int64_t, int64_t>;

// The key of a driver point; false when the point is not one the driver makes whole
// (another metric, tags or value that do not fit together).
bool DriverPointKey(const funcs::MetricValue& p, DriverKey* key);

// What the spool files of a directory hold at one moment.
struct SpoolContent {
  std::vector<std::string> files;  // spool file names (decimal names only)
  std::set<DriverKey> points;      // points of whole lines (ended by a line feed)
  int64_t corrupt_lines = 0;       // whole lines that are not a driver point
  // Last lines without line feed, by file name: the text and the file's size.
  std::map<std::string, std::pair<std::string, int64_t>> torn;
};
// Reads spool files as they grow: each call decodes only the whole lines added since the
// previous call (spool files are only appended to), so points holds the new ones.
class SpoolTail {
 public:
  SpoolContent Read(const std::string& dir);

 private:
  std::map<std::string, size_t> done_;  // bytes of whole lines decoded, by file name
};

// The spool file names (decimal names) in dir.
std::vector<std::string> SpoolFileNames(const std::string& dir);

// The run and seq that the text of a torn line names, when it got that far.
bool TornLineKey(const std::string& text, DriverKey* key);

// Every point the sink received in successful Update calls, with the number of times it
// arrived; points that are not whole driver points are counted in *broken.
std::map<DriverKey, int> ReceivedDriverPoints(const sink::SinkServer& sink, int64_t* broken);

// Every file and directory under root except those under the excluded paths, by path
// relative to root, with its type, size, modification time and a hash of its content.
std::map<std::string, std::string> TreeSnapshot(const std::string& root, const std::vector<std::string>& excluded);

// The last number printed in a "produced <n>" line of the driver's output (0 if none).
int64_t LastProduced(const std::string& out);

}  // namespace vexolt::testing
