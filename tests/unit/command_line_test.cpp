/*
 * Checks how the argument list is turned into a mode, a game folder and a request for help or
 * version text. Each function under test gets the same kind of string list, with the program path
 * normally first, and is driven by a table of cases through a parameterised fixture. The functions
 * are tested separately, so one command line may satisfy several of them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"

namespace kest {
namespace {

using Args = std::vector<std::string>;

// The two flags are independent: a command line with both helper arguments is expected to set
// both.
struct ModeCase {
  Args args;
  bool update;
  bool launch;
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, RecognisesWholeArgumentsExactly) {
  const ModeCase& c = GetParam();
  EXPECT_EQ(is_update_helper(c.args), c.update);
  EXPECT_EQ(is_launch_helper(c.args), c.launch);
}

// Matching is case-sensitive and covers the whole argument, so "/UpdateGame", "--update-game=1"
// and " --launch-game" with its leading space all count as nothing.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ModeTest,
    ::testing::Values(ModeCase{{"kest.exe"}, false, false},
                      ModeCase{{"kest.exe", "--update-game"}, true, false},
                      ModeCase{{"kest.exe", "/updategame"}, true, false},
                      ModeCase{{"kest.exe", "--launch-game"}, false, true},
                      ModeCase{{"kest.exe", "/launchgame"}, false, true},
                      ModeCase{{"kest.exe", "--launch-game", "--update-game", "--game-dir", "X"}, true, true},
                      ModeCase{{"kest.exe", "/UpdateGame", "--Launch-Game", "/LAUNCHGAME"}, false, false},
                      ModeCase{{"kest.exe", "--update-game=1", " --launch-game"}, false, false},
                      // The program path is an argument like any other.
                      ModeCase{{"--update-game"}, true, false}));

// An empty string and nullopt differ here: "--game-dir=" gives an empty folder, while a missing
// option or value gives none.
struct DirCase {
  Args args;
  std::optional<std::string> dir;
};

class GameDirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(GameDirTest, FirstMatchWins) { EXPECT_EQ(game_dir_argument(GetParam().args), GetParam().dir); }

// The separate form takes the next argument as it stands, even one that looks like an option:
// "--game-dir" followed by "--game-dir=B" gives the folder "--game-dir=B", not "B".
INSTANTIATE_TEST_SUITE_P(
    CommandLine, GameDirTest,
    ::testing::Values(DirCase{{"kest.exe"}, std::nullopt},
                      DirCase{{"kest.exe", "--game-dir"}, std::nullopt},
                      DirCase{{"kest.exe", "--game-dir", "X"}, "X"},
                      DirCase{{"kest.exe", "--game-dir=C:\\Games\\Rust"}, "C:\\Games\\Rust"},
                      DirCase{{"kest.exe", "--game-dir="}, ""},
                      DirCase{{"kest.exe", "--game-dir", "A", "--game-dir", "B"}, "A"},
                      DirCase{{"kest.exe", "--game-dir=A", "--game-dir", "B"}, "A"},
                      DirCase{{"kest.exe", "--game-dir", "--game-dir=B"}, "--game-dir=B"},
                      // As the last argument "--game-dir" ends the scan with no folder.
                      DirCase{{"kest.exe", "--game-dir=A", "--game-dir"}, "A"},
                      DirCase{{"kest.exe", "--GAME-DIR", "X"}, std::nullopt},
                      DirCase{{"kest.exe", "--launch-game", "--update-game", "--game-dir", "X"}, "X"}));

struct InfoCase {
  Args args;
  InfoRequest request;
};

class InfoRequestTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoRequestTest, OnlyALoneHelpOrVersionArgumentAsksForText) {
  EXPECT_EQ(info_request(GetParam().args), GetParam().request);
}

// The text is asked for only by the second of exactly two arguments. "--help" in the place of the
// program path gives none, and so does a help argument beside another option.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, InfoRequestTest,
    ::testing::Values(InfoCase{{"kest.exe"}, InfoRequest::none},
                      InfoCase{{"kest.exe", "--help"}, InfoRequest::help},
                      InfoCase{{"kest.exe", "-h"}, InfoRequest::help},
                      InfoCase{{"kest.exe", "/?"}, InfoRequest::help},
                      InfoCase{{"kest.exe", "--version"}, InfoRequest::version},
                      // Every other command line is read as before: the modes, else the window.
                      InfoCase{{"kest.exe", "--update-game", "--help"}, InfoRequest::none},
                      InfoCase{{"kest.exe", "--version", "--game-dir"}, InfoRequest::none},
                      InfoCase{{"kest.exe", "--HELP"}, InfoRequest::none},
                      InfoCase{{"kest.exe", "--version=1"}, InfoRequest::none},
                      InfoCase{{"--help"}, InfoRequest::none}));

}  // namespace
}  // namespace kest
