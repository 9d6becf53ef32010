#include <optional>
#include <string>
#include <variant>

#include "app/app_state.h"
#include "core/data_folder.h"
#include "core/settings.h"
#include "main/modes.h"
#include "main/services.h"
#include "platform/image.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/window_shell.h"
#include "update/self_update.h"

namespace kest {

std::span<const unsigned char> embedded_asset(std::string_view file_name);

namespace {

constexpr const char* kLockName = "kest-launcher-single-instance";
constexpr int kExitInstanceFailure = 3;

enum class LockStep { Go, AlreadyRunning, Failed };

LockStep take_instance_lock(platform::InstanceLock& held) {
  platform::LockResult lock = platform::create_instance_lock(kLockName);
  if (lock.outcome == platform::LockOutcome::Failed) {
    // The lock proper cannot be made at all: fall back to a per-process name, so this
    // launcher runs beside whatever holds the lock proper.
    lock = platform::create_instance_lock("kest-launcher-" + std::to_string(platform::current_process_id()));
    if (lock.outcome == platform::LockOutcome::Failed) {
      platform::write_stderr("instance lock failed: " + platform::system_error_text(lock.error_code) + "\n");
      return LockStep::Failed;
    }
  }
  if (lock.outcome == platform::LockOutcome::Exists) return LockStep::AlreadyRunning;
  held = std::move(lock.lock);
  return LockStep::Go;
}

}  // namespace

int run_window_mode() {
  platform::return_large_blocks_promptly();
  platform::InstanceLock lock;
  switch (take_instance_lock(lock)) {
    case LockStep::AlreadyRunning:
      platform::write_stderr("KestLauncher already running\n");
      return 0;
    case LockStep::Failed:
      return kExitInstanceFailure;
    case LockStep::Go:
      break;
  }

  // This copy serves the start-up check's mirror choice; the window loads its own.
  const LauncherSettings startup_settings = load_settings();

  // ---- the launcher's own executable: leftovers, then self-update or repair ----
  // On this thread, before any window; it may wait on the content server.
  sweep_update_leftovers();
  sweep_update_leftovers();
  const SelfCheckOutcome self_check = startup_self_check(startup_settings);
  if (self_check.kind == SelfCheckOutcome::Kind::Restarted) {
    // A new launcher process runs from the replaced or repaired executable.
    lock.close();
    return 0;
  }
  if (self_check.kind == SelfCheckOutcome::Kind::Skipped)
    platform::write_stderr("self-update skipped: " + self_check.text + "\n");
  // ---------------------------------------------------------------------------------

  std::optional<platform::Image> icon;
  if (auto decoded = platform::decode_image(embedded_asset("logo.png")); std::holds_alternative<platform::Image>(decoded))
    icon = std::move(std::get<platform::Image>(decoded));

  const std::string title = make_window_title();
  platform::WindowParams params;
  params.app_name = "KEST RUST";
  params.title = title;
  params.width = 1020;
  params.height = 580;
  params.icon = icon ? &*icon : nullptr;

  std::optional<std::string> last_error;
  bool ran = false;
  for (const platform::RendererEntry& renderer : platform::renderer_table()) {
    const std::string name = renderer.name;
    auto error = renderer.run(params, [&](platform::Shell& shell) { return create_app_state(shell, title, name, default_services()); });
    if (!error) {
      ran = true;
      break;
    }
    append_debug_log("renderer " + name + " failed: " + *error);
    last_error = std::move(error);
  }
  if (!ran) {
    platform::write_stderr("Error: " + last_error.value_or("no renderer") + "\n");
    return 1;
  }
  lock.close();
  return 0;
}

}  // namespace kest
