// The world the window's state talks to in a test: a hand-driven clock, workers
// that run only when the test says and record what they were given, and a
// recorded Play action.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace kest::test {

struct FakeWorld {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  std::deque<std::function<void()>> jobs;
  // Kept senders stay with the test, which then plays the worker; otherwise a
  // worker drops its sender at once, as a worker that has ended.
  bool keep_senders = true;
  std::vector<ProgressSender> update_senders;
  std::vector<ProgressSender> verify_senders;
  std::vector<StatusSender> status_senders;
  int update_runs = 0;
  std::vector<CancelToken> cancels;  // each update run's
  int joins = 0;                     // update-run workers waited for
  int verification_runs = 0;
  std::vector<std::filesystem::path> folders;
  std::vector<Language> verify_languages;
  LauncherSettings settings = default_settings();
  Result<GameFolderResolution> resolution = GameFolderResolution{"/games/rust", std::nullopt};
  std::optional<std::filesystem::path> detected;
  // Folders Save asked to make; a test that wants them made sets `prepare`.
  std::vector<std::filesystem::path> prepared;
  std::function<Result<NamedFolder>(const std::filesystem::path&)> prepare = [](const std::filesystem::path&) {
    return Result<NamedFolder>(NamedFolder::Existing);
  };
  std::optional<std::uint64_t> memory = 16ull << 30;
  Status launch_result;
  // The game lock of each folder: the folders whose game runs.
  std::vector<std::filesystem::path> running_games;
  int game_probes = 0;
  std::vector<std::string> log_lines;
  struct LaunchCall {
    std::string game_folder, launch_options;
  };
  std::vector<LaunchCall> launches;

  AppSystem services() {
    AppSystem s;
    s.now = [this] { return now; };
    s.load_settings = [this] { return settings; };
    s.detect_game_folder = [this] { return detected; };
    s.resolve_game_folder = [this](const LauncherSettings&) { return resolution; };
    s.prepare_named_folder = [this](const std::filesystem::path& f) {
      prepared.push_back(f);
      return prepare(f);
    };
    s.total_physical_memory = [this] { return memory; };
    s.update_run = [this](ProgressSender tx, std::filesystem::path f, LauncherSettings, CancelToken cancel) {
      cancels.push_back(cancel);
      ++update_runs;
      folders.push_back(std::move(f));
      if (keep_senders) update_senders.push_back(std::move(tx));
    };
    s.verification_run = [this](ProgressSender tx, std::filesystem::path f, LauncherSettings, Language lang) {
      ++verification_runs;
      folders.push_back(std::move(f));
      verify_languages.push_back(lang);
      if (keep_senders) verify_senders.push_back(std::move(tx));
    };
    s.status_poll = [this](StatusSender tx) {
      if (keep_senders) status_senders.push_back(std::move(tx));
    };
    s.launch_game = [this](LauncherSettings& st, const std::string& folder, const std::string& options) {
      launches.push_back({folder, options});
      st.launchArgs = options;
      return launch_result;
    };
    s.game_runs = [this](const std::filesystem::path& folder) {
      ++game_probes;
      return std::find(running_games.begin(), running_games.end(), folder) != running_games.end();
    };
    s.log = [this](std::string_view line) { log_lines.emplace_back(line); };
    s.spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    s.spawn_joinable = [this](std::function<void()> job) -> std::function<void()> {
      jobs.push_back(std::move(job));
      return [this] { ++joins; };
    };
    return s;
  }

  // Runs the jobs the state spawned, in order.
  void run_jobs() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

}  // namespace kest::test
