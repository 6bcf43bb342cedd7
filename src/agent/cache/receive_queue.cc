#include "agent/cache/receive_queue.h"

namespace vexolt::cache {

bool ReceiveQueue::Put(funcs::MetricValue&& point, std::stop_token st) {
  std::unique_lock lk(mu_);
  // With no places the queue still hands a point to a taker that is already waiting,
  // like an unbuffered channel.
  const size_t limit = capacity_ == 0 ? 1 : capacity_;
  bool ok = not_full_.wait(lk, st, [&] {
    return items_.size() < limit && (capacity_ > 0 || waiting_takers_ > items_.size());
  });
  if (!ok) return false;
  items_.push_back(std::move(point));
  not_empty_.notify_one();
  return true;
}

std::optional<funcs::MetricValue> ReceiveQueue::Take(std::stop_token st) {
  std::unique_lock lk(mu_);
  ++waiting_takers_;
  not_full_.notify_all();
  bool ok = not_empty_.wait(lk, st, [&] { return !items_.empty(); });
  --waiting_takers_;
  if (!ok) return std::nullopt;
  funcs::MetricValue v = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return v;
}

size_t ReceiveQueue::Len() const {
  std::lock_guard lk(mu_);
  return items_.size();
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
