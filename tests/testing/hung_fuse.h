#pragma once
// A FUSE mount whose server never answers, so statfs on it waits in the kernel until the
// connection is closed: a stand-in for a dead network mount.
//
// A child process mounts it in a mount namespace of its own, so nothing else on the machine
// can stumble on it; the test reaches it through the child's root, /proc/<pid>/root. The
// child also mounts two ordinary tmpfs mounts around it (device "vexolt-live"), so its
// mount table (/proc/<pid>/mounts) lists, in this order:
//   vexolt-live <dir>/before tmpfs ...
//   vexolt-hung <dir>/hung fuse ...
//   vexolt-live <dir>/after tmpfs ...
// Needs root (CAP_SYS_ADMIN) and /dev/fuse; without them error() says why.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/toolkits/sys/statfs.h"

namespace vexolt::testing {

class HungFuse {
 public:
  // dir must exist; the mount points are created under it.
  explicit HungFuse(const std::string& dir);
  // Closes the connection if still open and ends the child (bounded waits).
  ~HungFuse();
  HungFuse(const HungFuse&) = delete;
  HungFuse& operator=(const HungFuse&) = delete;

  // Empty when the mounts are in place, else the reason they are not.
  const std::string& error() const { return error_; }

  // The child's view of the file tree and its mount table.
  std::string Root() const;
  std::string ProcDir() const;
  std::string HungPoint() const { return dir_ + "/hung"; }

  // Closes the FUSE connection: calls waiting on the mount return ENOTCONN, later ones
  // fail at once. Returns false when the child did not confirm (bounded wait).
  bool Release();

 private:
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int cmd_fd_ = -1;  // to the child
  int ack_fd_ = -1;  // from the child
};

// The same through the statfs seam: a fake statfs that answers from a table (unknown paths:
// "no such file or directory") and makes calls of the paths set to hang wait until
// Release(). The wait is bounded (30 s) so that a broken test cannot hang the suite; it then
// answers "timed out". Copies of Fn() share the state and may outlive this object.
class FakeStatfs {
 public:
  FakeStatfs();
  void Set(const std::string& path, absl::StatusOr<sys::StatfsResult> result);
  void Hang(const std::string& path);
  // Lets the waiting calls and all later calls of the hanging paths go on.
  void Release();
  int Calls(const std::string& path) const;
  // Calls that are waiting right now.
  int Waiting() const;
  // Waits (bounded) until n calls wait; false when they did not come.
  bool WaitForWaiting(int n) const;
  sys::StatfsFn Fn() const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, absl::StatusOr<sys::StatfsResult>> results;
    std::map<std::string, bool> hang;
    std::map<std::string, int> calls;
    int waiting = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexolt::testing
