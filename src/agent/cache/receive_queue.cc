#include "agent/cache/receive_queue.h"

namespace vexolt::cache {

// Waiters are counted under the lock, so notifications are sent only when someone waits;
// a point passing through a queue nobody waits on costs no wake-up.

bool ReceiveQueue::Put(funcs::MetricValue&& point, std::stop_token st) {
  std::unique_lock lk(mu_);
  // With no places the queue still hands a point to a taker that is already waiting,
  // like an unbuffered channel.
  const size_t limit = capacity_ == 0 ? 1 : capacity_;
  auto has_room = [&] {
    return closed_ || (items_.size() < limit && (capacity_ > 0 || waiting_takers_ > items_.size()));
  };
  if (!has_room()) {
    ++waiting_putters_;
    bool ok = not_full_.wait(lk, st, has_room);
    --waiting_putters_;
    if (!ok) return false;
  }
  items_.push_back(std::move(point));
  if (waiting_takers_ > 0) not_empty_.notify_one();
  return true;
}

bool ReceiveQueue::TakeUpTo(size_t max, std::vector<funcs::MetricValue>& out, std::vector<size_t>& lens,
                            std::stop_token st) {
  std::unique_lock lk(mu_);
  if (items_.empty()) {
    ++waiting_takers_;
    if (waiting_putters_ > 0) not_full_.notify_all();  // a queue without places now has a taker
    bool ok = not_empty_.wait(lk, st, [&] { return !items_.empty(); });
    --waiting_takers_;
    if (!ok) return false;
  }
  const size_t n = std::min(items_.size(), max == 0 ? size_t{1} : max);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
    lens.push_back(items_.size());
  }
  if (waiting_putters_ > 0) {
    if (n > 1) {
      not_full_.notify_all();
    } else {
      not_full_.notify_one();
    }
  }
  return true;
}

std::optional<funcs::MetricValue> ReceiveQueue::Take(std::stop_token st) {
  std::vector<funcs::MetricValue> out;
  std::vector<size_t> lens;
  if (!TakeUpTo(1, out, lens, st)) return std::nullopt;
  return std::move(out.front());
}

size_t ReceiveQueue::Len() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void ReceiveQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  not_full_.notify_all();
}

std::vector<funcs::MetricValue> ReceiveQueue::Drain() {
  std::lock_guard lk(mu_);
  std::vector<funcs::MetricValue> out;
  out.reserve(items_.size());
  for (auto& p : items_) out.push_back(std::move(p));
  items_.clear();
  not_full_.notify_all();
  return out;
}

}  // namespace vexolt::cache
