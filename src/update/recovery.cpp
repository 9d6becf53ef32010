#include "update/recovery.h"

#include <system_error>

#include "platform/files.h"
#include "platform/long_path.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFromStaged = "recovered-from-new";
constexpr const char* kFromServer = "recovered-from-cdn";

Status install_from_server(const LauncherSettings& settings, const SelfUpdateSystem& system) {
  auto offer = fetch_launcher_offer(settings, system);
  if (!offer) return fail(offer.error());
  if (!offer->release) return fail("config: нет секции launcher");
  // No version comparison: the executable is damaged, any offered build is better.
  const LauncherRelease& release = *offer->release;

  auto body = get_bytes_with_retries(offer->client, launcher_url(offer->base, release.file));
  if (!body) return fail("Ошибка восстановления лаунчера: " + body.error());
  switch (check_launcher_body(*body, release)) {
    case BodyProblem::Damaged: return fail("Ошибка восстановления лаунчера: файл повреждён");
    case BodyProblem::Md5Mismatch: return fail("Ошибка восстановления лаунчера: md5 не совпал");
    case BodyProblem::None: break;
  }
  auto signature = check_launcher_signature(*offer, release, *body);
  if (!signature) return fail("Ошибка восстановления лаунчера: " + signature.error());

  auto target = system.own_executable();
  if (!target) return fail(target.error());
  const fs::path staged = with_extension_replaced(*target, "exe.new");

  // The staged file next to T; when it cannot be written, the local copy below.
  if (stage_executable(staged, *body, *signature, system)) {
    if (is_plausible_executable(staged)) return swap_in_executable(*target, staged, system);
    platform::remove_quietly(staged);
    platform::remove_quietly(staged_signature_path(staged));
  }

  auto data = system.data_folder();
  if (!data) return fail(data.error());
  std::error_code ec;
  fs::create_directories(platform::for_file_calls(*data), ec);
  if (ec) return fail(platform::error_text(ec));
  const fs::path local = *data / "kestlauncher.exe";
  if (auto written = system.write_file(local, *body); !written) return fail(written.error());
  if (!is_plausible_executable(local)) {
    platform::remove_quietly(local);
    return fail("Ошибка восстановления лаунчера: запись в AppData повреждена");
  }
  // The staged copy keeps the signature that vouched for it, as above.
  if (*signature) (void)system.write_file(staged_signature_path(staged), **signature);
  (void)system.copy(local, staged);
  if (swap_in_executable(*target, staged, system)) return {};
  // T cannot be replaced: run from the local copy. T stays damaged, so the next
  // start from T repeats this recovery.
  remove_swap_leftovers(*target, system);
  return system.restart(local);
}

}  // namespace

SelfCheckOutcome recover_from_staged(const fs::path& target, const fs::path& staged, const SelfUpdateSystem& system) {
  const auto skipped = [](const std::string& reason) {
    return SelfCheckOutcome::skipped("Восстановление лаунчера (.new): " + reason, "Launcher repair (.new): " + reason);
  };
  // With publisher keys only a file the launcher staged itself, with the
  // signature that vouched for it, is installed. Any other file under that name
  // is removed, so the next start updates or repairs from the content server.
  const PublisherTrust trust = system.publisher_trust ? system.publisher_trust() : PublisherTrust{};
  auto vouched = check_staged_executable(staged, trust);
  if (!vouched) {
    system.remove(staged);
    system.remove(staged_signature_path(staged));
    return skipped(vouched.error());
  }
  // No version comparison: whatever plausible staged file is present is installed.
  if (auto swapped = swap_in_executable(target, staged, system); !swapped) return skipped(swapped.error());
  // The installed build is vouched for whether or not the memory can be written.
  if (*vouched) (void)remember_accepted(trust, {**vouched});
  return SelfCheckOutcome::restarted(kFromStaged);
}

SelfCheckOutcome recover_from_content_server(const LauncherSettings& settings, const fs::path&,
                                             const SelfUpdateSystem& system) {
  if (auto installed = install_from_server(settings, system); !installed)
    return SelfCheckOutcome::skipped("Восстановление лаунчера (CDN): " + installed.error(),
                                     "Launcher repair (CDN): " + installed.error());
  return SelfCheckOutcome::restarted(kFromServer);
}

}  // namespace kest
