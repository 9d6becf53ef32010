// Cancel in the window, with the real update run against the in-process content
// server and a real game folder: the footer's Cancel stops the run (the line says
// so at once), files already in place stay, what came of the file in flight is
// kept for the next run, which asks only for the rest, the footer says so in the player's
// language (not in red), Play stays disabled while files are left to fetch, the
// footer offers Update, and that update check runs as usual and brings Play back. Closing the window during a run cancels it the same way and
// waits for the worker.
#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <thread>

#include "app/main_screen.h"
#include "app/texts.h"
#include "core/md5.h"
#include "core/publisher_trust.h"
#include "platform/paths.h"
#include "support/content_server.h"
#include "ui_harness.h"
#include "update/update_run.h"

namespace kest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ContentServer;
using test::Fault;

const Rect kContent{ImVec2(100, 44), ImVec2(992, 560)};

std::vector<fs::path> temporaries(const fs::path& tmp) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// The bytes of `file` kept for the next run: "{file}_{32 hex}.kestpart".
std::uint64_t kept_bytes_of(const fs::path& tmp, const std::string& file) {
  std::uint64_t n = 0;
  for (const auto& p : temporaries(tmp)) {
    const std::string name = path_utf8(p.filename());
    if (name.starts_with(file + "_") && name.ends_with(".kestpart") && name.size() == file.size() + 1 + 32 + 9)
      n += fs::file_size(p);
  }
  return n;
}

class CancelInTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game);
    server = std::make_unique<ContentServer>(served.path());
    // What the player has: the current version of all three files.
    publish("a.txt", "a, version 1");
    publish("b.bin", "b, version 1");
    publish("c.txt", "c, version 1");
    for (const char* f : {"a.txt", "b.bin", "c.txt"}) fs::copy_file(served.path() / f, game / f);
  }

  void publish(const std::string& path, const std::string& bytes) {
    test::write_file(served.path() / u8path(path), bytes);
    manifest[path] = md5_bytes(bytes).value();
    set_manifest();
  }
  void set_manifest() {
    std::string text = "{";
    for (const auto& [k, v] : manifest) text += (text.size() > 1 ? ",\"" : "\"") + k + "\":\"" + v + "\"";
    server->set_manifest(text + "}");
  }
  std::string on_disk(const std::string& path) { return test::read_file(game / u8path(path)); }

  // The window's services with the real update run on a real thread.
  AppSystem services() {
    world.resolution = GameFolderResolution{game, std::nullopt};
    AppSystem s = world.services();
    s.update_run = [this](ProgressSender tx, fs::path folder, LauncherSettings settings, CancelToken cancel) {
      UpdateSystem env = real_update_system();
      env.bases = [this](const LauncherSettings&) { return std::vector<std::string>{server->base_url()}; };
      env.is_update_helper = [] { return false; };
      env.cancel = std::move(cancel);
      env.publisher_trust = [] { return PublisherTrust{}; };  // unsigned content, as in the other run tests
      env.data_folder = {};  // no remembered digests outside the test's folders
      run_update_with_access_check(std::move(tx), std::move(folder), std::move(settings), env);
    };
    s.spawn_joinable = [](std::function<void()> job) -> std::function<void()> {
      auto thread = std::make_shared<std::thread>(std::move(job));
      return [thread] { thread->join(); };
    };
    return s;
  }

  // Frames (with the frame loop's channel draining) until the condition holds
  // (bounded); the worker runs meanwhile.
  bool frames_until(AppState& state, const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
      frame_tick(state);
      ui.frame(state, shell);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir tmp, served, root;
  test::ScopedEnv tmpdir{"TMPDIR", path_utf8(tmp.path())};
  test::ScopedEnv tmp_win{"TMP", path_utf8(tmp.path())};
  test::ScopedEnv temp_win{"TEMP", path_utf8(tmp.path())};
  fs::path game = root.path() / "Rust";
  std::unique_ptr<ContentServer> server;
  std::map<std::string, std::string> manifest;
  test::World world;
  test::FakeShell shell;
  test::HeadlessUi ui;
};

TEST_F(CancelInTheWindow, CancelIsOfferedWhileTheFilesInPlaceAreCheckedAndStopsThat) {
  // A sparse file of 2 GiB takes seconds to read; the check shows how far it
  // has come and can be stopped.
  fs::create_directories(game / "RustClient_Data");
  std::ofstream(game / "RustClient_Data" / "huge.assets").close();
  fs::resize_file(game / "RustClient_Data" / "huge.assets", 2ull << 30);
  manifest["RustClient_Data/huge.assets"] = std::string(32, '0');
  set_manifest();
  auto state = make_app_state(services(), "KEST RUST — Launcher 1.2.5");
  ASSERT_TRUE(frames_until(*state, [&] {
    return logged_hit_area("cancel_run") != nullptr && state->progress.status.starts_with("Проверка файлов: ");
  })) << state->progress.status;
  ui.click(*state, shell, "cancel_run");
  EXPECT_TRUE(state->cancel_requested);
  ASSERT_TRUE(frames_until(*state, [&] { return !state->busy; }));
  EXPECT_TRUE(state->progress.cancelled) << state->progress.status;
  EXPECT_EQ(state->progress.status, "Обновление отменено");
  EXPECT_EQ(server->count("GET", "/files/RustClient_Data/huge.assets"), 0) << "stopped before any download";
}

TEST_F(CancelInTheWindow, CancelStopsTheRunLeavesPlayDisabledAndOffersUpdate) {
  auto state = make_app_state(services(), "KEST RUST — Launcher 1.2.5");
  // The first check finds everything in place: Play is enabled.
  ASSERT_TRUE(frames_until(*state, [&] { return !state->busy; })) << state->progress.status;
  ASSERT_TRUE(state->last_run_ok) << state->progress.status;
  EXPECT_EQ(logged_hit_area("cancel_run"), nullptr);  // nothing to cancel
  EXPECT_EQ(logged_hit_area("update_run"), nullptr);  // nothing to fetch

  // New versions on the server; b.bin comes slowly.
  publish("a.txt", "a, version 2");
  publish("b.bin", std::string(900 * 1024, 'b'));
  publish("c.txt", "c, version 2");
  server->add_fault("/files/b.bin", Fault::make(Fault::Kind::Trickle, 0, 32 * 1024, 40ms).only("GET"));
  start_update_check(*state);
  ASSERT_TRUE(frames_until(*state, [&] { return logged_hit_area("cancel_run") != nullptr &&
                                                state->progress.status.find("b.bin") != std::string::npos &&
                                                kept_bytes_of(tmp.path(), "b.bin") >= 64 * 1024; }))
      << state->progress.status;
  EXPECT_FALSE(state->last_run_ok);  // Play waits for the run
  ui.click(*state, shell, "cancel_run");
  EXPECT_TRUE(state->cancel_requested);
  ui.frame(*state, shell);
  const MainLayout m = main_layout(*state, kContent);
  const Rect status_row{ImVec2(m.bar.min.x, m.status_top), ImVec2(m.bar.max.x, m.status_top + 14)};
  if (state->busy) {
    // Until the run's last record the line says it is stopping, whatever the
    // run's own records say meanwhile.
    const std::string before = state->progress.status;
    EXPECT_EQ(logged_hit_area("cancel_run"), nullptr);
    RunProgress record = state->progress;
    record.status = "Загрузка: something else";
    state->progress = record;
    ui.frame(*state, shell);
    const int stopping_ru = test::count_vertices(TEXT_MUTED, status_row);
    state->progress.status = before;
    ui.frame(*state, shell);
    EXPECT_EQ(test::count_vertices(TEXT_MUTED, status_row), stopping_ru) << "the stop shows, not the record";
  }
  EXPECT_EQ(tr(text_cancelling, Language::ru), "Отмена…");
  EXPECT_EQ(tr(text_cancelling, Language::en), "Cancelling…");
  ASSERT_TRUE(frames_until(*state, [&] { return !state->busy; }));

  // The record, the window's state, the footer.
  EXPECT_TRUE(state->progress.cancelled);
  EXPECT_FALSE(state->progress.error.has_value());
  EXPECT_EQ(state->progress.status, "Обновление отменено");
  EXPECT_EQ(state->progress.files_to_fetch, 2u) << "b.bin and c.txt were left";
  EXPECT_FALSE(state->last_run_ok) << "a half-updated game is not for Play";
  ui.frame(*state, shell);
  EXPECT_EQ(test::count_vertices(ERROR_COLOUR, status_row), 0) << "not an error in red";
  EXPECT_GT(test::count_vertices(TEXT_MUTED, status_row), 0);
  EXPECT_EQ(logged_hit_area("cancel_run"), nullptr);
  EXPECT_NE(logged_hit_area("update_run"), nullptr) << "the footer offers Update";
  const int ru_vertices = test::count_vertices(TEXT_MUTED, status_row);
  state->settings.language = Language::en;
  ui.frame(*state, shell);
  EXPECT_NE(test::count_vertices(TEXT_MUTED, status_row), ru_vertices) << "the status follows the language";
  EXPECT_EQ(tr(text_update_cancelled, Language::en), "Update cancelled");
  EXPECT_EQ(tr(text_update_now, Language::en), "Update");
  state->settings.language = Language::ru;
  // Play does not react.
  ui.click(*state, shell, test::centre_of(m.play));
  EXPECT_TRUE(world.launches.empty());

  // The files: the one before stays new, the one in flight and the one after are
  // the player's.
  EXPECT_EQ(on_disk("a.txt"), "a, version 2");
  EXPECT_EQ(on_disk("b.bin"), "b, version 1");
  EXPECT_EQ(on_disk("c.txt"), "c, version 1");
  // What came of b.bin stays for the next run, and nothing else.
  const std::uint64_t kept = kept_bytes_of(tmp.path(), "b.bin");
  EXPECT_GE(kept, 64u * 1024);
  EXPECT_LT(kept, 900u * 1024);
  EXPECT_EQ(temporaries(tmp.path()).size(), 1u);

  // Update plans from what is there and finishes; Play comes back.
  server->clear_faults();
  ui.click(*state, shell, "update_run");
  EXPECT_TRUE(state->busy);
  ASSERT_TRUE(frames_until(*state, [&] { return !state->busy; }));
  EXPECT_FALSE(state->progress.cancelled);
  EXPECT_TRUE(state->last_run_ok) << state->progress.status;
  EXPECT_EQ(state->progress.status, "Обновлено файлов: 2");
  EXPECT_EQ(state->progress.files_to_fetch, 0u);
  EXPECT_EQ(on_disk("b.bin"), std::string(900 * 1024, 'b'));
  EXPECT_EQ(on_disk("c.txt"), "c, version 2");
  // Only the rest of b.bin was asked for.
  std::vector<std::string> b_ranges;
  for (auto& r : server->requests())
    if (r.method == "GET" && r.path == "/files/b.bin") b_ranges.push_back(r.headers.count("range") ? r.headers["range"] : "");
  ASSERT_EQ(b_ranges.size(), 2u);
  EXPECT_EQ(b_ranges[0], "");
  EXPECT_EQ(b_ranges[1], "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(temporaries(tmp.path()).empty());
  ui.frame(*state, shell);
  EXPECT_EQ(logged_hit_area("update_run"), nullptr);
  ui.click(*state, shell, test::centre_of(m.play));
  EXPECT_EQ(world.launches.size(), 1u);
  stop_update_run(*state);
}

TEST_F(CancelInTheWindow, ClosingTheWindowDuringARunCancelsItAndWaitsForTheWorker) {
  publish("a.txt", "a, version 2");
  publish("b.bin", std::string(900 * 1024, 'b'));
  publish("c.txt", "c, version 2");
  server->add_fault("/files/b.bin", Fault::make(Fault::Kind::Trickle, 0, 32 * 1024, 40ms).only("GET"));
  std::unique_ptr<window::App> app = create_app_state(shell, "KEST RUST — Launcher 1.2.5", "fake", services());
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
  // Closed while b.bin downloads, once a.txt is in place (b.bin may be asked for
  // ahead of the run, before a.txt is placed).
  bool downloading_b = false;
  for (int i = 0; i < 1500 && !downloading_b; ++i) {
    ImGui::NewFrame();
    app->update(shell);
    ImGui::Render();
    downloading_b = server->count("GET", "/files/b.bin") > 0 && on_disk("a.txt") == "a, version 2";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(downloading_b);
  // The window goes: the application is dropped.
  app.reset();
  // Its worker has ended: nothing more arrives, nothing is left half-written.
  // (c.txt may have been fetched ahead meanwhile; it is never put in place.)
  const auto b_requests = server->count("GET", "/files/b.bin");
  const auto c_requests = server->count("GET", "/files/c.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->count("GET", "/files/b.bin"), b_requests);
  EXPECT_EQ(server->count("GET", "/files/c.txt"), c_requests);
  EXPECT_EQ(on_disk("a.txt"), "a, version 2");
  EXPECT_EQ(on_disk("b.bin"), "b, version 1");
  EXPECT_EQ(on_disk("c.txt"), "c, version 1");
  // Only what came of b.bin stays, for the next run.
  for (const auto& t : temporaries(tmp.path())) {
    const std::string name = path_utf8(t.filename());
    EXPECT_TRUE(name.starts_with("b.bin_") && name.ends_with(".kestpart")) << name;
  }
}

}  // namespace
}  // namespace kest
