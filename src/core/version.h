#pragma once

namespace kest {

// project(VERSION) of CMakeLists.txt, such as "1.2.5". Defined once, in the
// version.cpp the build makes from version.cpp.in, so that no other code holds a
// folded copy of the text: the one string in the program is the version it reports
// everywhere (title, user agent, self-update), and a build can be re-stamped.
extern const char LAUNCHER_VERSION[];

}  // namespace kest
