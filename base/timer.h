/*
 * Declares CycleTimerRoot, whose static factors are filled by Init and read through inline
 * accessors.
 */
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <atomic>
#include <cstdint>

// Conversion factors between cycle-clock counts and time units, computed
// once on first Init().
class CycleTimerRoot {
 public:
  static void Init();

  // The accessors do not call Init, so before it they return 0.
  static double cycles_per_second() { return cycles_per_second_; }
  static double seconds_per_cycle() { return seconds_per_cycle_; }
  static double cycles_per_ms() { return cycles_per_ms_; }
  static double ms_per_cycle() { return ms_per_cycle_; }
  static double cycles_per_usec() { return cycles_per_usec_; }
  static double usec_per_cycle() { return usec_per_cycle_; }

 private:
  static void ProtectedInit();

  // State word for the once call; the factors are written only under it.
  static std::atomic<std::uint32_t> once_;
  static double cycles_per_second_;
  static double seconds_per_cycle_;
  static double cycles_per_ms_;
  static double ms_per_cycle_;
  static double cycles_per_usec_;
  static double usec_per_cycle_;
};

#endif  // BASE_TIMER_H_
