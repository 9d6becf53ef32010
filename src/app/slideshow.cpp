/*
 * Turns elapsed seconds into the picture pair, fade flag and blend weight, keeping nothing between
 * calls.
 */
#include "app/slideshow.h"

#include <algorithm>
#include <cmath>

namespace kest {

SlideshowState slideshow(double t) {
  constexpr double kCycle = 8.0;
  constexpr double kHold = 4.8;
  constexpr double kFade = 3.2;
  SlideshowState s;
  // Written as a negation so that NaN also becomes 0.
  if (!(t >= 0)) t = 0;
  const double cycles = std::floor(t / kCycle);
  const auto n = static_cast<unsigned long long>(cycles);
  s.current = static_cast<std::size_t>(n % 4);
  s.next = static_cast<std::size_t>((n + 1) % 4);
  s.cycle_position = t - cycles * kCycle;
  s.fading = s.cycle_position > kHold;
  if (s.fading) {
    const double p = std::clamp((s.cycle_position - kHold) / kFade, 0.0, 1.0);
    // At t = 6.4, p is 0.5 and blend is 0.125 * 4 = 0.5.
    s.blend = p * p * p * (p * (6 * p - 15) + 10);
  } else {
    s.seconds_to_next_fade = kHold - s.cycle_position;
  }
  return s;
}

}  // namespace kest
