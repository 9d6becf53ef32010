#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/app_state.h"
#include "app/splash.h"
#include "core/data_folder.h"
#include "core/settings.h"
#include "main/modes.h"
#include "main/services.h"
#include "main/startup_check.h"
#include "platform/image.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "window/window_shell.h"
#include "update/self_update.h"

namespace kest {

std::span<const unsigned char> embedded_asset(std::string_view file_name);

namespace {

constexpr const char* kLockName = "kest-launcher-single-instance";
constexpr const char* kWindowClass = "KEST RUST";  // the application name the shells give their windows
constexpr int kExitInstanceFailure = 3;
constexpr int kIconSide = 128;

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

// The splash with the first renderer that opens it; nothing when none does (the
// check's end is then awaited without a window, as the main window reports its own
// renderer failures).
void show_splash(const platform::Image* icon, Language language, const SplashControl& control) {
  const std::function<bool()>& finished = control.finished;
  window::WindowParams params;
  params.app_name = kWindowClass;
  params.title = SPLASH_TITLE;
  params.width = SPLASH_WIDTH;
  params.height = SPLASH_HEIGHT;
  params.icon = icon;
  params.centred = true;
  params.show_when = [&] { return control.due() && !finished(); };
  params.abandon = finished;
  for (const window::RendererEntry& renderer : window::renderer_table()) {
    if (finished()) return;
    auto error = renderer.run(params, [&](window::Shell& shell) { return create_splash_app(shell, language, finished); });
    if (!error) return;
  }
}

}  // namespace

RestartFn restart_releasing_lock(platform::InstanceLock& lock, std::function<bool()> retake, RestartFn restart) {
  return [&lock, retake = std::move(retake), restart = std::move(restart)](const std::filesystem::path& exe) {
    lock.close();
    Status started = restart(exe);
    if (!started) retake();
    return started;
  };
}

int run_window_mode() {
  platform::return_large_blocks_promptly();
  platform::InstanceLock lock;
  switch (take_instance_lock(lock)) {
    case LockStep::AlreadyRunning: {
      // The player asked for the launcher: show the one that runs.
      const std::string titles[] = {make_window_title(), SPLASH_TITLE};
      platform::bring_forward_running_instance(kLockName, kWindowClass, titles);
      platform::write_stderr("KestLauncher already running\n");
      return 0;
    }
    case LockStep::Failed:
      return kExitInstanceFailure;
    case LockStep::Go:
      break;
  }
  const platform::BringForwardListener bring_forward(kLockName);

  // This copy serves the start-up check's mirror choice; the window loads its own.
  const LauncherSettings startup_settings = load_settings();

  // The window icon, kept for the windows' life at the most a title or taskbar
  // asks for (32 points at four times the base scale), not the 500-pixel logo.
  std::optional<platform::Image> icon;
  if (auto decoded = platform::decode_image(embedded_asset("logo.png")); std::holds_alternative<platform::Image>(decoded))
    icon = platform::scaled_to_fit(std::get<platform::Image>(decoded), kIconSide);

  // ---- the launcher's own executable: leftovers, then self-update or repair ----
  // On a worker, as it may wait on the content server; a splash shows meanwhile
  // when it takes longer than a moment. A restart releases the instance lock
  // before the new launcher starts, so that one finds it free.
  SelfUpdateSystem system = real_self_update_system();
  system.restart = restart_releasing_lock(
      lock, [&lock] { return take_instance_lock(lock) == LockStep::Go; }, system.restart);
  const SelfCheckOutcome self_check = run_startup_check(
      [&] {
        sweep_update_leftovers(system);
        return startup_self_check(startup_settings, system);
      },
      real_startup_waits([&](const SplashControl& control) {
        show_splash(icon ? &*icon : nullptr, startup_settings.language, control);
      }));
  if (self_check.kind == SelfCheckOutcome::Kind::Restarted) {
    // A new launcher process runs from the replaced or repaired executable.
    lock.close();
    return 0;
  }
  if (!lock.held()) {
    // The restart failed after the lock was released, and another launcher took
    // the lock meanwhile.
    platform::write_stderr("KestLauncher already running\n");
    return 0;
  }
  // A failed check is told on standard error and in the window (the check itself
  // wrote it to the debug log).
  std::optional<std::string> self_update_skipped;
  if (self_check.kind == SelfCheckOutcome::Kind::Skipped) {
    platform::write_stderr("self-update skipped: " + self_check.text + "\n");
    self_update_skipped = self_check.reason(startup_settings.language);
  }
  // ---------------------------------------------------------------------------------

  const std::string title = make_window_title();
  window::WindowParams params;
  params.app_name = kWindowClass;
  params.title = title;
  params.width = 1020;
  params.height = 580;
  params.icon = icon ? &*icon : nullptr;

  std::optional<std::string> last_error;
  bool ran = false;
  for (const window::RendererEntry& renderer : window::renderer_table()) {
    const std::string name = renderer.name;
    auto error = renderer.run(params, [&](window::Shell& shell) {
      return create_app_state(shell, title, name, real_app_system(), self_update_skipped);
    });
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
