/*
 * Samples slideshow() across one 32 s loop of four slides, each alone for 4.8 s, then fading into
 * the next for 3.2 s.
 */
#include <gtest/gtest.h>

#include "app/slideshow.h"

namespace kest {
namespace {

TEST(Slideshow, HoldsThenCrossFadesWithSmootherstep) {
  struct Case {
    double t;
    std::size_t current, next;
    bool fading;
    double blend;
    // Zero during a fade; before it, the rest of the 4.8 s: at 3.0, 1.8.
    double to_fade;
  };
  const Case cases[] = {
      {0.0, 0, 1, false, 0.0, 4.8},
      {3.0, 0, 1, false, 0.0, 1.8},
      {4.8, 0, 1, false, 0.0, 0.0},  // not yet fading at exactly 4.8 s
      {6.4, 0, 1, true, 0.5, 0.0},
      {8.0, 1, 2, false, 0.0, 4.8},  // slide 2 alone
      {31.9, 3, 0, true, 0.0, 0.0},  // blend checked below
      {32.0, 0, 1, false, 0.0, 4.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const SlideshowState s = slideshow(c.t);
    EXPECT_EQ(s.current, c.current);
    EXPECT_EQ(s.next, c.next);
    EXPECT_EQ(s.fading, c.fading);
    if (c.t != 31.9) {
      EXPECT_NEAR(s.blend, c.blend, 1e-9);
    }
    EXPECT_NEAR(s.seconds_to_next_fade, c.to_fade, 1e-9);
  }
  // Here p = (7.9 - 4.8) / 3.2, about 0.97: almost complete just before the wrap.
  EXPECT_GT(slideshow(31.9).blend, 0.99);
  EXPECT_LT(slideshow(31.9).blend, 1.0);
  // 0.8 s into the fade; 6p^5 - 15p^4 + 10p^3 gives this, a linear blend would give 0.25.
  EXPECT_NEAR(slideshow(5.6).blend, 0.103515625, 1e-9);  // p = 0.25
}

}  // namespace
}  // namespace kest
