// The simulated board's events to come, earliest first and, at the same
// time, in the order they were scheduled. Most events are a few timers that
// come round again and again (the tick, each line's next character): each
// has a slot of its own. Other events go to a heap of small records whose
// actions stay put, so reordering never moves a std::function.
#ifndef VANTREL_SIM_EVENT_QUEUE_H
#define VANTREL_SIM_EVENT_QUEUE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/sim_time.h"

namespace sim {

enum class Timer { Tick, HostRx, HostTx, ConsoleRx, ConsoleTx, Count };

class EventQueue {
 public:
  using Action = std::function<void()>;
  static constexpr int kNoTimer = -1;

  void push(Nanos at, Action action) {
    uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<uint32_t>(actions_.size());
      actions_.push_back(std::move(action));
    } else {
      slot = free_.back();
      free_.pop_back();
      actions_[slot] = std::move(action);
    }
    heap_.push_back(Entry{at, order_++, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    if (!stale_ && Later{}(earliest_, heap_.front())) {
      earliest_ = heap_.front();
      earliest_timer_ = kNoTimer;
    }
  }

  // A timer is due once, at `at`, until it is set again.
  void set(Timer timer, Nanos at) {
    auto index = static_cast<int>(timer);
    Entry& entry = timers_[static_cast<std::size_t>(index)];
    entry = Entry{at, order_++, 0};
    if (stale_) return;
    if (earliest_timer_ == index) stale_ = true;  // it was the earliest
    else if (Later{}(earliest_, entry)) {
      earliest_ = entry;
      earliest_timer_ = index;
    }
  }

  // Looked at on every step of a run: kept at hand.
  bool empty() { return next_at() == kNever; }
  Nanos next_at() {
    if (stale_) find_earliest();
    return earliest_.at;
  }

  // Takes the earliest event out: the timer it was, or kNoTimer and its
  // action in `action`. Not empty.
  int pop(Action& action) {
    if (stale_) find_earliest();
    stale_ = true;
    if (earliest_timer_ == kNoTimer) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      uint32_t slot = heap_.back().slot;
      heap_.pop_back();
      action = std::move(actions_[slot]);
      actions_[slot] = nullptr;
      free_.push_back(slot);
      return kNoTimer;
    }
    timers_[static_cast<std::size_t>(earliest_timer_)] = Entry{};
    return earliest_timer_;
  }

  void clear() { *this = EventQueue(); }

 private:
  struct Entry {
    Nanos at = kNever;
    uint64_t order = 0;
    uint32_t slot = 0;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.at != b.at ? a.at > b.at : a.order > b.order; }
  };
  void find_earliest() {
    std::size_t first = 0;
    for (std::size_t i = 1; i < timers_.size(); ++i)
      if (Later{}(timers_[first], timers_[i])) first = i;
    earliest_ = timers_[first];
    earliest_timer_ = static_cast<int>(first);
    if (!heap_.empty() && (earliest_.at == kNever || Later{}(earliest_, heap_.front()))) {
      earliest_ = heap_.front();
      earliest_timer_ = kNoTimer;
    }
    stale_ = false;
  }

  std::array<Entry, static_cast<std::size_t>(Timer::Count)> timers_{};
  std::vector<Entry> heap_;
  std::vector<Action> actions_;
  std::vector<uint32_t> free_;
  uint64_t order_ = 0;
  Entry earliest_;             // of all, unless stale_
  int earliest_timer_ = 0;     // which timer it is, or kNoTimer: the heap's first
  bool stale_ = false;
};

}  // namespace sim

#endif  // VANTREL_SIM_EVENT_QUEUE_H
