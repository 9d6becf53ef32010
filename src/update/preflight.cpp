#include "update/preflight.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/saturating.h"
#include "common/utf8.h"
#include "main/command_line.h"
#include "main/launch.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kest {

namespace fs = std::filesystem;

namespace {

std::string gib_one_decimal(std::uint64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(ONE_GIB));
  return buf;
}

// Simple lower-case mapping of one code point.
char32_t lower_code_point(char32_t c) {
  auto even_to_odd = [c](char32_t first, char32_t last) { return c >= first && c <= last && (c - first) % 2 == 0; };
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if (even_to_odd(0x100, 0x12F) || even_to_odd(0x132, 0x137) || even_to_odd(0x14A, 0x177)) return c + 1;
  if (c >= 0x139 && c <= 0x148 && (c - 0x139) % 2 == 0) return c + 1;
  if (c >= 0x179 && c <= 0x17E && (c - 0x179) % 2 == 0) return c + 1;
  if (c >= 0x1CD && c <= 0x1DC && (c - 0x1CD) % 2 == 0) return c + 1;
  if (even_to_odd(0x1DE, 0x1EF) || even_to_odd(0x1F8, 0x21F) || even_to_odd(0x222, 0x233) ||
      even_to_odd(0x246, 0x24F))
    return c + 1;
  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  if (even_to_odd(0x3D8, 0x3EF)) return c + 1;
  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (even_to_odd(0x460, 0x481) || even_to_odd(0x48A, 0x4BF) || even_to_odd(0x4D0, 0x52F)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && (c - 0x4C1) % 2 == 0) return c + 1;
  // Armenian, Georgian
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if ((c >= 0x10A0 && c <= 0x10C5) || c == 0x10C7 || c == 0x10CD) return c + 0x1C60;
  // Latin Extended Additional, Greek Extended capitals with simple pairs
  if (even_to_odd(0x1E00, 0x1E95) || even_to_odd(0x1EA0, 0x1EFF)) return c + 1;
  if (c == 0x1E9E) return 0xDF;
  if ((c >= 0x1F08 && c <= 0x1F0F) || (c >= 0x1F18 && c <= 0x1F1D) || (c >= 0x1F28 && c <= 0x1F2F) ||
      (c >= 0x1F38 && c <= 0x1F3F) || (c >= 0x1F48 && c <= 0x1F4D) || (c >= 0x1F68 && c <= 0x1F6F))
    return c - 8;
  // Letter-like symbols, circled letters, Glagolitic, Coptic, full-width, Deseret
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;
  if (c >= 0x2C00 && c <= 0x2C2F) return c + 0x30;
  if (even_to_odd(0x2C80, 0x2CE3)) return c + 1;
  if (even_to_odd(0xA640, 0xA66D) || even_to_odd(0xA680, 0xA69B) || even_to_odd(0xA722, 0xA72F) ||
      even_to_odd(0xA732, 0xA76F))
    return c + 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  if (c >= 0x10400 && c <= 0x10427) return c + 0x28;
  return c;
}

}  // namespace


std::uint64_t estimate_from_lengths(std::size_t planned, const std::vector<std::optional<std::uint64_t>>& sampled) {
  std::uint64_t known = 0;
  std::uint64_t sum = 0;
  for (const auto& length : sampled) {
    if (!length) continue;
    ++known;
    sum = add_saturating(sum, *length);
  }
  const std::uint64_t n = planned;
  if (known == 0) return std::max(mul_saturating(n, 2 * ONE_MIB), ONE_GIB);
  const std::uint64_t average = std::max(sum / known, ONE_MIB);
  return add_saturating(sum, mul_saturating(average, n - std::min(n, known)));
}

std::uint64_t estimate_download_size(const ContentClient& client, const std::string& base,
                                     const std::vector<ManifestEntry>& plan) {
  std::vector<std::optional<std::uint64_t>> sampled;
  for (std::size_t i = 0; i < plan.size() && i < ESTIMATE_SAMPLE; ++i)
    sampled.push_back(head_length(client, file_url(base, plan[i].path)));
  return estimate_from_lengths(plan.size(), sampled);
}

Status check_free_space(const fs::path& game_folder, std::uint64_t estimate) {
  return check_free_space(game_folder, estimate, platform::available_disk_bytes);
}

Status check_free_space(const fs::path& game_folder, std::uint64_t estimate, const AvailableBytes& available) {
  fs::path volume = game_folder;
  for (fs::path at = game_folder;; at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at, ec)) {
      volume = at;
      break;
    }
    if (at.empty() || at == at.parent_path()) break;  // no ancestor exists: the path itself
  }
  const std::optional<std::uint64_t> free = available(volume);
  if (!free || *free >= estimate) return {};
  return fail("Недостаточно места на диске: нужно ~" + gib_one_decimal(estimate) + " ГБ, свободно " +
              gib_one_decimal(*free) + " ГБ");
}

bool probe_writable(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return false;
  }
  const fs::path probe = folder / (".kest_wprobe_" + std::to_string(platform::current_process_id()));
  return platform::probe_file_creation(probe).ok();
}

bool is_elevated() { return platform::process_is_elevated(); }

bool running_as_update_helper() { return is_update_helper(platform::process_arguments()); }

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (const auto c = next_code_point(text, i)) {
      append_utf8(out, lower_code_point(*c));
    } else {
      out += text[at];  // not UTF-8: the byte stays as it is
    }
  }
  return out;
}

bool is_access_denied(std::string_view error) {
  static constexpr std::string_view kMarkers[] = {"отказано в доступе", "access is denied", "os error 5",
                                                  "permission denied", "(os error 5)"};
  const std::string lowered = lower_case_text(error);
  for (std::string_view marker : kMarkers)
    if (lowered.find(marker) != std::string::npos) return true;
  return false;
}

std::string protected_folder_message(const fs::path& game_folder) {
  return "Не удалось обновить клиент: отказано в доступе.\n"
         "\n"
         "Клиент установлен в защищённую папку:\n" +
         path_utf8(game_folder) +
         "\n"
         "\n"
         "Нужны права администратора (подтвердите запрос UAC),\n"
         "либо переустановите клиент вне Program Files\n"
         "(например, в C:\\Games).";
}

std::string explain_access_error(const fs::path& game_folder, const std::string& error) {
  const std::string folder = lower_case_text(path_utf8(game_folder));
  const bool protected_folder =
      folder.find("\\program files") != std::string::npos || folder.find("/program files") != std::string::npos;
  if (is_access_denied(error) || protected_folder) return protected_folder_message(game_folder);
  return error;
}

std::string elevated_update_parameters(const fs::path& game_folder) {
  return "--update-game --game-dir " + quote_argument(path_utf8(game_folder));
}

platform::ElevationRequest elevated_update_request(const fs::path& launcher, const fs::path& game_folder) {
  platform::ElevationRequest request;
  request.program = launcher;
  request.parameters = elevated_update_parameters(game_folder);
  request.arguments = {"--update-game", "--game-dir", path_utf8(game_folder)};
  request.working_folder = launcher.has_parent_path() ? launcher.parent_path() : fs::path(".");
  return request;
}

Result<std::uint32_t> run_elevated_update(const fs::path& game_folder) {
  return run_elevated_update(game_folder, platform::executable_path(), platform::run_elevated);
}

Result<std::uint32_t> run_elevated_update(const fs::path& game_folder, const fs::path& launcher,
                                          const ElevationRunner& runner) {
  if (launcher.empty())
    return fail("Не удалось найти лаунчер: " + platform::system_error_text(2));
  const platform::ElevatedRun run = runner(elevated_update_request(launcher, game_folder));
  switch (run.outcome) {
    case platform::ElevatedRun::Outcome::Exited:
      return run.code;
    case platform::ElevatedRun::Outcome::NoProcessHandle:
      return fail(protected_folder_message(game_folder));
    case platform::ElevatedRun::Outcome::Failed:
      break;
  }
  if (run.code == platform::ELEVATION_DECLINED) return fail(protected_folder_message(game_folder));
  return fail("Не удалось запросить права администратора (код " + std::to_string(run.code) + ").\n" +
              protected_folder_message(game_folder));
}

std::string elevated_exit_message(const fs::path& game_folder, std::uint32_t code) {
  return protected_folder_message(game_folder) + "\n(код выхода обновления: " + std::to_string(code) + ")";
}

}  // namespace kest
