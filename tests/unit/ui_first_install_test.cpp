// A player's first install, in the window with the real update run against the
// in-process content server: Save with a game folder that does not exist yet makes
// it and installs into it; a folder that cannot be made keeps the "not found" text
// with the reason; a parent this process may not write to leaves the folder to
// the elevated helper; a verification that finds files missing offers Update.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <thread>

#include "app/main_screen.h"
#include "app/texts.h"
#include "core/game_folder.h"
#include "core/md5.h"
#include "core/publisher_trust.h"
#include "core/version.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "ui_harness.h"
#include "unprivileged.h"
#include "update/update_run.h"
#include "update/verification.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;

// Tests that compute positions themselves pass this area to main_layout. It has to match the area
// the harness draws into, or the click on Play and the status line bounds would refer to other
// places.
const Rect kContent{ImVec2(100, 44), ImVec2(992, 560)};

// Frames (with the frame loop's channel draining) until the condition holds
// (bounded); the workers run meanwhile.
bool frames_until(test::HeadlessUi& ui, test::FakeShell& shell, AppState& state, const std::function<bool()>& done) {
  // 1500 rounds with a 10 ms sleep give the workers at least 15 s before the wait fails. The
  // condition is checked after the tick and the frame, so at least one frame is drawn even when it
  // already holds.
  for (int i = 0; i < 1500; ++i) {
    frame_tick(state);
    ui.frame(state, shell);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The settings screen's folder field gets `folder` typed into it, then Save.
void save_folder(test::HeadlessUi& ui, test::FakeShell& shell, AppState& state, const std::string& folder) {
  ui.click(state, shell, "gear");
  ASSERT_EQ(state.screen, Screen::Settings);
  ui.click(state, shell, "##game_folder");
  // The typed text goes to the field that the click before it focused. The check below compares
  // the whole field, so leftover text mixed into the path fails here and not later as a wrong
  // folder.
  ui.type(state, shell, folder);
  ASSERT_EQ(state.game_folder_edit, folder);
  ui.click(state, shell, "save");
}

// Three files are published and no game folder is named. Tests build their state from services(),
// whose lambdas hold this fixture's pointer, so a state must not outlive the fixture; as a local
// of the test body it goes first.
class FirstInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ContentServer>(served.path());
    publish("RustClient.exe", "the client");
    publish("RustClient_Data/level0", std::string(300 * 1024, 'L'));
    publish("BepInEx/plugins/KestBooster.dll", "plugin");
    world.settings.gameDir = "";
  }

  // Writes the file under the served folder, then rebuilds the whole manifest from the map, so
  // publishing a path again replaces its hash instead of adding a second entry.
  void publish(const std::string& path, const std::string& bytes) {
    fs::create_directories((served.path() / u8path(path)).parent_path());
    test::write_file(served.path() / u8path(path), bytes);
    manifest[path] = md5_bytes(bytes).value();
    std::string text = "{";
    // The text is longer than 1 only after the first entry, so "{" gets no comma and later entries
    // do. Paths go in unescaped and must hold no quote or backslash.
    for (const auto& [k, v] : manifest) text += (text.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
    server->set_manifest(text + "}");
  }

  // The window's services: the real folder rules (detection looks nowhere), the
  // real update run and verification, both against the test's server.
  AppSystem services() {
    AppSystem s = world.services();
    // Empty detection places keep a game installed on the test machine from changing the result:
    // only the folder named in the settings can be found.
    s.resolve_game_folder = [](const LauncherSettings& settings) {
      return resolve_game_folder(settings, DetectionPlaces{});
    };
    s.prepare_named_folder = [](const fs::path& folder) { return prepare_named_game_folder(folder); };
    s.update_run = [this](ProgressSender tx, fs::path folder, LauncherSettings settings, CancelToken cancel) {
      UpdateSystem env = real_update_system();
      // Starts from the real system and replaces only what would reach outside the test: where
      // files come from, whether this process is the helper, the publisher trust and the data
      // folder. The caller's cancel token is moved in, so a cancel from the window reaches this
      // run.
      env.bases = [this](const LauncherSettings&) { return std::vector<std::string>{server->base_url()}; };
      env.is_update_helper = [] { return false; };
      env.cancel = std::move(cancel);
      env.publisher_trust = [] { return PublisherTrust{}; };
      env.data_folder = {};
      run_update_with_access_check(std::move(tx), std::move(folder), std::move(settings), env);
    };
    s.verification_run = [this](ProgressSender tx, fs::path folder, LauncherSettings, Language language) {
      run_verification_with(
          tx, folder, language, [] { return build_content_client(LAUNCHER_VERSION); },
          std::vector<std::string>{server->base_url()}, PublisherTrust{}, {});
    };
    s.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    // The thread sits in a shared_ptr because std::function needs a copyable callable and
    // std::thread can only be moved. The returned function must be called exactly once: destroying
    // a thread that is still joinable terminates the program, and a second join throws.
    s.spawn_joinable = [](std::function<void()> job) -> std::function<void()> {
      auto thread = std::make_shared<std::thread>(std::move(job));
      return [thread] { thread->join(); };
    };
    return s;
  }

  std::string on_disk(const fs::path& folder, const std::string& path) {
    return test::read_file(folder / u8path(path));
  }

  // Members are destroyed in reverse order, so the server goes before the folder it serves, and
  // the environment variables go before the folders they name. Keep the folders first.
  test::TempDir tmp, served, root, data;
  test::ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  test::ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  test::ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  test::ScopedEnv local{"LOCALAPPDATA", path_utf8(data.path())};
  std::unique_ptr<ContentServer> server;
  std::map<std::string, std::string> manifest;
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
};

TEST_F(FirstInstall, SaveWithANewFolderMakesItAndInstallsThere) {
  auto state = build_app_state(services(), "KEST RUST — Launcher 1.2.5");
  start_update_check(*state);
  ui.frame(*state, shell);
  // No game anywhere: the footer says so and nothing runs.
  EXPECT_EQ(state->progress.status, "Папка с игрой не найдена. Укажите её в Настройках.");
  EXPECT_FALSE(state->busy);
  EXPECT_EQ(logged_hit_area("update_run"), nullptr) << "Settings is the way, not Update";

  // Two levels that do not exist yet, one with a space.
  const fs::path folder = root.path() / "Games" / "KEST RUST";
  save_folder(ui, shell, *state, display_path(folder));
  EXPECT_EQ(state->screen, Screen::Main);
  EXPECT_TRUE(fs::is_directory(folder)) << "made by Save";
  // The click on Save both makes the folder and starts the update, so busy is already set here,
  // before another frame is drawn.
  EXPECT_TRUE(state->busy) << state->progress.status;
  ASSERT_TRUE(frames_until(ui, shell, *state, [&] { return !state->busy; })) << state->progress.status;
  EXPECT_FALSE(state->progress.error.has_value()) << state->progress.status;
  EXPECT_EQ(state->progress.status, "Обновлено файлов: 3");
  EXPECT_TRUE(state->last_run_ok);
  EXPECT_EQ(on_disk(folder, "RustClient.exe"), "the client");
  EXPECT_EQ(on_disk(folder, "RustClient_Data/level0"), std::string(300 * 1024, 'L'));
  EXPECT_EQ(on_disk(folder, "BepInEx/plugins/KestBooster.dll"), "plugin");
  EXPECT_EQ(state->settings.gameDir, display_path(folder));

  // The settings screen does not call the player's folder "Auto-detected", even
  // where detection now finds it there.
  state->detected_game_folder = display_path(folder);
  ui.click(*state, shell, "gear");
  const float launch_options_top = ui.area(*state, shell, "##launch_options")->min.y;
  state->detected_game_folder = display_path(root.path() / "Elsewhere" / "Rust");
  EXPECT_FLOAT_EQ(ui.area(*state, shell, "##launch_options")->min.y, launch_options_top + 4 + 11)
      << "a folder only detection found keeps its line";
  ui.click(*state, shell, "back");

  // Play starts that game.
  ui.frame(*state, shell);
  // Play is clicked by its computed position rather than by an id, and the launch is counted in
  // the World's list.
  ui.click(*state, shell, test::centre_of(main_layout(*state, kContent).play));
  ASSERT_EQ(world.launches.size(), 1u);
  stop_update_run(*state);
}

TEST_F(FirstInstall, AFolderThatCannotBeMadeKeepsTheTextWithTheReason) {
  // A plain file in the parent's place makes folder creation fail for every user, root included,
  // which a permission bit would not do.
  test::write_file(root.path() / "a file", "not a folder");
  struct Case {
    const char* name;
    std::string typed;
  };
  const Case cases[] = {
      {"under a file", display_path(root.path() / "a file" / "KEST RUST")},
#ifdef _WIN32
      {"not a full path", "Games\\KEST RUST"},
#else
      {"not a full path", "Games/KEST RUST"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build_app_state(services(), "KEST RUST — Launcher 1.2.5");
    save_folder(ui, shell, *state, c.typed);
    ui.frame(*state, shell);
    EXPECT_EQ(state->screen, Screen::Main);
    EXPECT_FALSE(state->busy);
    EXPECT_FALSE(state->last_run_ok);
    const std::string lead = "Папка не найдена: " + c.typed + " (";
    EXPECT_TRUE(state->progress.status.starts_with(lead)) << state->progress.status;
    EXPECT_TRUE(state->progress.status.ends_with(")")) << state->progress.status;
    // With an empty reason the text would be the lead plus ")", exactly lead.size() + 1 bytes, so
    // a greater size proves there is something between the brackets.
    EXPECT_GT(state->progress.status.size(), lead.size() + 1) << "a reason in the brackets";
    EXPECT_EQ(state->progress.error, state->progress.status);
    EXPECT_EQ(logged_hit_area("update_run"), nullptr);
    EXPECT_FALSE(fs::exists(root.path() / "Games")) << "nothing made relative to the working folder";
  }
  // The server is shared by all the cases, so this one count covers every pass of the loop.
  EXPECT_EQ(server->count("GET", "/api/manifest"), 0) << "no run started";
}

TEST_F(FirstInstall, AVerificationWithMissingFilesOffersUpdate) {
  const fs::path folder = root.path() / "Rust";
  fs::create_directories(folder);
  // Set before build_app_state, so the state starts with this folder. It exists but is empty, so
  // all three published files count as missing.
  world.settings.gameDir = path_utf8(folder);
  auto state = build_app_state(services(), "KEST RUST — Launcher 1.2.5");
  ui.click(*state, shell, "verify");
  ASSERT_TRUE(frames_until(ui, shell, *state, [&] { return !state->busy; })) << state->progress.status;
  EXPECT_EQ(state->progress.status, "Проблем: 3 (нет файлов: 3). Запусти обновление.");
  EXPECT_EQ(state->progress.files_to_fetch, 3u);
  ui.frame(*state, shell);
  const Rect* update = logged_hit_area("update_run");
  ASSERT_NE(update, nullptr) << "the footer offers Update";
  const MainLayout m = main_layout(*state, kContent);
  // The hit area must start no more than 4 above the status line and end above the bar, within its
  // right edge, so the offer cannot overlap the bar.
  EXPECT_GE(update->min.y, m.status_top - 4) << "on the status line";
  EXPECT_LE(update->max.y, m.bar.min.y);
  EXPECT_LE(update->max.x, m.bar.max.x);
  EXPECT_FALSE(state->last_run_ok);

  ui.click(*state, shell, "update_run");
  EXPECT_TRUE(state->busy);
  ASSERT_TRUE(frames_until(ui, shell, *state, [&] { return !state->busy; })) << state->progress.status;
  EXPECT_EQ(state->progress.status, "Обновлено файлов: 3");
  EXPECT_TRUE(state->last_run_ok);
  ui.frame(*state, shell);
  EXPECT_EQ(logged_hit_area("update_run"), nullptr);
  stop_update_run(*state);
}

// ---- a parent this process may not write to ----------------------------------

// Runs as a user the system can refuse: the parent of the new folder is not
// writable, so Save leaves the folder to the update run, whose access check asks
// for the elevated helper with that folder.
void check_unwritable_parent() {
  // Sets up its own World, folders and variables instead of using the fixture, because it also
  // runs as a registered case outside any fixture.
  test::TempDir top, local_data, temp;
  test::ScopedEnv local("LOCALAPPDATA", path_utf8(local_data.path()));
  test::ScopedEnv tmpdir("TMPDIR", path_utf8(temp.path()));
  const fs::path parent = top.path() / "Program Files";
  fs::create_directories(parent);
  // Read and execute let the owner list and enter the parent but create nothing in it. Root
  // ignores these bits, so this function must run as another user.
  fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path folder = parent / "KEST RUST";

  std::vector<fs::path> elevated;
  test::World world;
  AppSystem s = world.services();
  s.resolve_game_folder = [](const LauncherSettings& settings) {
    return resolve_game_folder(settings, DetectionPlaces{});
  };
  s.prepare_named_folder = [](const fs::path& f) { return prepare_named_game_folder(f); };
  s.update_run = [&elevated](ProgressSender tx, fs::path f, LauncherSettings settings, CancelToken cancel) {
    UpdateSystem env = real_update_system();
    env.bases = [](const LauncherSettings&) { return std::vector<std::string>{"http://127.0.0.1:9"}; };
    env.is_update_helper = [] { return false; };
    // The run must see itself as neither the helper nor elevated, so that an unwritable folder
    // leads to run_elevated_update. The replacement below records the folder and returns 0, which
    // the run reports as finished with administrator rights.
    env.is_elevated = [] { return false; };
    env.cancel = std::move(cancel);
    env.data_folder = {};
    env.run_elevated_update = [&elevated](const fs::path& game, std::optional<std::uint64_t>) -> Result<std::uint32_t> {
      elevated.push_back(game);
      return std::uint32_t{0};
    };
    run_update_with_access_check(std::move(tx), std::move(f), std::move(settings), env);
  };
  test::FakeShell shell;
  test::HeadlessUi ui;
  auto state = build_app_state(s, "KEST RUST — Launcher 1.2.5");
  save_folder(ui, shell, *state, display_path(folder));
  EXPECT_FALSE(fs::exists(folder)) << "this process could not make it";
  ASSERT_TRUE(state->busy) << state->progress.status;
  EXPECT_FALSE(state->progress.error.has_value()) << state->progress.status;
  // Unlike the fixture, this setup keeps the World's own spawn functions, so the jobs are run
  // here. The checks above therefore see the state as Save left it.
  world.run_jobs();
  ASSERT_TRUE(frames_until(ui, shell, *state, [&] { return !state->busy; }));
  ASSERT_EQ(elevated.size(), 1u);
  // The folder went through display text, typing and the settings on its way here, so equality
  // shows that the path, with its spaces, survived unchanged.
  EXPECT_EQ(elevated[0], folder);
  EXPECT_EQ(state->progress.status, "Обновление завершено (с правами администратора)");
  EXPECT_TRUE(state->last_run_ok);
  stop_update_run(*state);
  // Gives the owner write access again, so that anything left under the parent can be deleted
  // together with the temporary folder.
  fs::permissions(parent, fs::perms::owner_all);
}

// Initialised before main, so the case is registered by the time any test runs. Its name must stay
// equal to the one passed to run_unprivileged_case below.
const bool kUnwritableParentChild =
    test::register_unprivileged_case("FirstInstallUnwritableParent", [] { check_unwritable_parent(); });

TEST(FirstInstallElevation, AFolderUnderAnUnwritableParentAsksForElevation) {
#ifdef _WIN32
  GTEST_SKIP() << "refusing a folder needs a POSIX mode and an unprivileged uid here";
#else
  // Any user but root can be refused by the mode bits, so the check runs directly in this process.
  // Root has to hand it to an unprivileged case.
  if (::geteuid() != 0) {
    check_unwritable_parent();
    return;
  }
  test::TempDir scratch;
  // The unprivileged user does not own this folder, so it is opened to everyone to let the case
  // work in it.
  fs::permissions(scratch.path(), fs::perms::all);
  bool passed = false;
  const std::string out = test::run_unprivileged_case("FirstInstallUnwritableParent", {}, passed, scratch.path());
  EXPECT_TRUE(passed) << out;
#endif
}

}  // namespace
}  // namespace kest
