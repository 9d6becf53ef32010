#pragma once

namespace kest {

// "1.2.5". Defined once, in version.cpp, so that no other code holds a folded
// copy of the text: the one string in the program is the version it reports
// everywhere (title, user agent, self-update), and a build can be re-stamped.
extern const char LAUNCHER_VERSION[];

}  // namespace kest
