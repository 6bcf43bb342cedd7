#pragma once
// Bounded first-in first-out queue between the collector groups and the packaging consumer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/funcs/metric.h"

namespace vexolt::cache {

class ReceiveQueue {
 public:
  explicit ReceiveQueue(int capacity) : capacity_(capacity < 0 ? 0 : static_cast<size_t>(capacity)) {}

  // Puts one point, waiting while the queue is full. Returns false when stop was requested
  // before the point could be placed. A queue of capacity 0 hands points over directly to
  // a waiting taker.
  bool Put(funcs::MetricValue&& point, std::stop_token st);
  // Takes the next point, waiting while the queue is empty; nullopt on stop.
  std::optional<funcs::MetricValue> Take(std::stop_token st);
  // Current number of queued points.
  size_t Len() const;
  size_t Capacity() const { return capacity_; }
  // Takes every queued point without waiting (shutdown spooling).
  std::vector<funcs::MetricValue> Drain();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<funcs::MetricValue> items_;
  size_t waiting_takers_ = 0;
};

}  // namespace vexolt::cache
