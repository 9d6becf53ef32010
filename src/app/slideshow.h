// The background slideshow clock: each picture alone for 4.8 s, then a 3.2 s
// smootherstep cross-fade into the next; four pictures, 32 s a round.
#pragma once

#include <cstddef>

namespace kest {

struct SlideshowState {
  std::size_t current = 0;
  std::size_t next = 1;
  double cycle_position = 0;  // seconds into the current 8 s cycle
  bool fading = false;
  double blend = 0;                 // 0..1, weight of `next`
  double seconds_to_next_fade = 0;  // 0 while fading
};

// t: seconds since the window was created.
SlideshowState slideshow(double t);

}  // namespace kest
