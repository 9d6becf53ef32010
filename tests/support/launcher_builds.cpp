/*
 * Sets up a launcher installation in a temporary folder, so that self-update runs against real
 * files and a loopback server. The constructor makes the folders and starts the server, offer()
 * publishes a build there, and system() returns the real self-update calls with some replaced or
 * made to write into the shared log. A publisher has to be set before offer() and system(), since
 * each reads the pointer when called.
 */
#include "support/launcher_builds.h"

#include "platform/file_moves.h"
#include "platform/long_path.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace kest {

void PrintTo(const SelfCheckOutcome& outcome, std::ostream* os) {
  // Indexed by the enum's numeric value, so the names must stand in the order the kinds are
  // declared.
  static const char* const kinds[] = {"Proceed", "Skipped", "Restarted"};
  *os << kinds[static_cast<int>(outcome.kind)] << "(\"" << outcome.text << "\"";
  if (outcome.text_en != outcome.text) *os << ", en \"" << outcome.text_en << "\"";
  *os << ")";
}

}  // namespace kest

namespace kest::test {

namespace fs = std::filesystem;

std::string executable_bytes(std::size_t size, char fill) {
  std::string bytes(platform::EXECUTABLE_SIGNATURE);
  // `size` includes the signature: if that took 2 bytes, a size of 10 would add 8 fill bytes. A
  // smaller size cuts the signature short.
  if (size > bytes.size()) bytes.append(size - bytes.size(), fill);
  else bytes.resize(size);
  return bytes;
}

testing::AssertionResult HoldsBytes(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(platform::for_file_calls(file), ec))
    return testing::AssertionFailure() << path_utf8(file) << " is not a file";
  const std::string held = read_file(file);
  if (held == bytes) return testing::AssertionSuccess();
  // Stops at the first unequal byte or at the end of the shorter string: "abc" against "abcd"
  // reports byte 3.
  std::size_t at = 0;
  while (at < held.size() && at < bytes.size() && held[at] == bytes[at]) ++at;
  return testing::AssertionFailure() << path_utf8(file) << " holds " << held.size() << " bytes, expected "
                                     << bytes.size() << "; first difference at byte " << at;
}

// Both folders are relative, because app() joins them to the root and an absolute path would
// replace it.
std::vector<AppFolder> app_folders() {
  return {{"ShortFolder", "app"}, {"LongFolder", long_folder("app")}};
}

void PrintTo(const AppFolder& app, std::ostream* os) { *os << app.name; }

std::string app_folder_name(const testing::TestParamInfo<AppFolder>& info) { return info.param.name; }

LauncherInstall::LauncherInstall(const fs::path& app)
    : app_(app), local_("LOCALAPPDATA", path_utf8(tmp_.path() / "local")), roaming_("APPDATA", std::nullopt) {
  fs::create_directories(platform::for_file_calls(this->app()));
  fs::create_directories(data());
  fs::create_directories(builds());
  server_.emplace(root() / "content");
  server_->set_manifest("{\"files\":{}}");
  server_->set_launcher_folder(builds());
  settings = default_settings();
}

// The version, file name and md5 enter the JSON unescaped, so they must hold no quotes or
// backslashes.
void LauncherInstall::offer(const std::string& version, const std::string& body, const std::string& file,
                            std::optional<std::string> md5) {
  write_file(builds() / u8path(file), body);
  std::string config = "{\"clearBeforeUpdate\":[],\"launcher\":{\"version\":\"" + version + "\",\"file\":\"" + file + "\"";
  if (md5) config += ",\"md5\":\"" + *md5 + "\"";
  config += "}}";
  if (publisher) {
    publisher->sign_file(builds() / u8path(file));
    publisher->serve_config(*server_, config);
    publisher->serve_manifest(*server_, "{\"files\":{}}");
  } else {
    server_->set_config(config);
  }
}

// The recording lambdas hold `this`, so the LauncherInstall must outlive the returned system.
SelfUpdateSystem LauncherInstall::system() {
  SelfUpdateSystem s = real_self_update_system();
  const fs::path t = target();
  s.own_executable = [t] { return Result<fs::path>(t); };
  s.restart = [this](const fs::path& p) -> Status {
    log.restarts.push_back(p);
    return {};
  };
  s.rename = [this](const fs::path& from, const fs::path& to) {
    // Noted before the call, so a rename that fails is logged too.
    log.renames.emplace_back(from, to);
    return platform::rename_file(from, to);
  };
  const std::string base = server_->base_url();
  s.content_bases = [base](const LauncherSettings&) { return std::vector<std::string>{base}; };
  s.sleep = [this](std::chrono::milliseconds pause) { log.sleeps.push_back(pause); };
  s.jitter = [] { return 0.5; };  // the growing pauses without their spread
  s.log = [this](std::string_view line) { log.debug_log.emplace_back(line); };
  const TestPublisher* signer = publisher;
  const fs::path store = trust_store();
  s.publisher_trust = [signer, store] { return signer ? signer->trust(store) : PublisherTrust{}; };
  return s;
}

}  // namespace kest::test
