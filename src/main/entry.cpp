/*
 * Turns the argument list into one mode and returns that mode's exit status. Information requests
 * are answered first, so they win over both helper modes and return before a helper or the window
 * starts. The update helper comes next, then the launch helper; the window mode is the fallback,
 * also for a launch helper that finds no game folder. The two text builders only compose strings,
 * and run_entry does the writing.
 */
#include "main/entry.h"

#include "cdn/content_client.h"
#include "core/command_line.h"
#include "core/version.h"
#include "deploy_config.h"
#include "main/launch_mode.h"
#include "main/modes.h"
#include "platform/process.h"
#include "update/update_run.h"

namespace kest {

std::string launcher_help_text() {
  // The std::string in front makes each following + a string concatenation; two char arrays cannot
  // be added to each other.
  return std::string("KEST RUST launcher ") + LAUNCHER_VERSION +
         "\n"
         "\n"
         "Usage:\n"
         "  kestlauncher                      the launcher's window\n"
         "  kestlauncher --update-game [--game-dir DIR]\n"
         "                                    one update run of the game folder DIR (default:\n"
         "                                    the folder of the settings, else the one found),\n"
         "                                    without a window: the same steps as the window's\n"
         "                                    update, errors on standard error. Exit status 0\n"
         "                                    when the run ended without error, 1 when it\n"
         "                                    reported one, 2 when no game folder was found;\n"
         "                                    while the game started from DIR runs, it waits\n"
         "                                    for the game to end first\n"
         "  kestlauncher --launch-game [--game-dir DIR]\n"
         "                                    starts the game client in DIR with the launch\n"
         "                                    options of the settings and waits for it to end\n"
         "                                    (what Play starts); exit status 0 when it started,\n"
         "                                    1 when not (also when the game started from DIR\n"
         "                                    runs already); without a game folder, the window\n"
         "  kestlauncher --help               this text\n"
         "  kestlauncher --version            the version, the deployment profile, the\n"
         "                                    mirrors' addresses and the publisher keys\n"
         "\n"
         "\"/updategame\" and \"/launchgame\" are read as --update-game and --launch-game;\n"
         "\"--game-dir=DIR\" as \"--game-dir DIR\". The settings file is config.json in the\n"
         "launcher data folder (KestLauncher under LOCALAPPDATA).\n";
}

std::string launcher_version_text() {
  std::string text = std::string("kestlauncher ") + LAUNCHER_VERSION + "\n";
  text += std::string("deployment profile: ") + deploy::PROFILE + "\n";
  for (const auto& [name, mirror] : {std::pair{"ru", Mirror::ru}, std::pair{"nl", Mirror::nl}}) {
    text += std::string("mirror ") + name + ":";
    // Each address follows a space on the mirror's own line, so a mirror with no addresses still
    // prints its label, as in "mirror nl:".
    for (const std::string& base : mirror_bases(mirror)) text += " " + base;
    text += "\n";
  }
  // Without this branch an empty key list would print nothing, and the reader could not tell that
  // signatures are not checked.
  if (deploy::PUBLISHER_KEYS.empty()) {
    text += "publisher keys: none (content is not signature-checked)\n";
  } else {
    for (std::string_view key : deploy::PUBLISHER_KEYS) text += "publisher key: " + std::string(key) + "\n";
  }
  return text;
}

int run_entry(const std::vector<std::string>& args) {
  switch (info_request(args)) {
    case InfoRequest::help:
      platform::write_stdout(launcher_help_text());
      return 0;
    case InfoRequest::version:
      platform::write_stdout(launcher_version_text());
      return 0;
    case InfoRequest::none:
      break;
  }
  // The update helper wins over the launch helper when both are given.
  if (is_update_helper(args)) {
    // The window that asked for this helper accepted a publication: nothing
    // older is taken here, whatever this user's memory of publications holds.
    const auto published_at = published_at_argument(args);
    // The lambda holds its own copy of published_at, so it does not depend on this frame's
    // variable when the helper mode calls it.
    return run_update_helper_mode(
        args, [published_at](ProgressSender progress, std::filesystem::path folder, LauncherSettings settings) {
          UpdateSystem system = real_update_system();
          // Without the argument the real system's own publisher_trust stays in place. With it,
          // each call builds the default trust anew and sets only the manifest document's entry,
          // replacing a remembered value if there is one; other documents keep theirs. This must
          // happen before run_update receives the system.
          if (published_at)
            system.publisher_trust = [at = *published_at] {
              PublisherTrust trust = default_publisher_trust();
              trust.accepted_before[std::string(MANIFEST_DOCUMENT)] = at;
              return trust;
            };
          run_update(std::move(progress), std::move(folder), std::move(settings), system);
        });
  }
  if (is_launch_helper(args)) {
    // The test is for a present value, not a nonzero one: status 0 after a successful start
    // returns here, as does 1 after a failure. Only nullopt, meaning no game folder, falls through
    // to the window.
    if (auto status = run_game_launch_mode(args)) return *status;
  }
  return run_window_mode();
}

}  // namespace kest
