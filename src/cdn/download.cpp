#include "cdn/download.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cdn/block_index.h"
#include "cdn/delta_download.h"
#include "cdn/file_version.h"
#include "cdn/retry.h"
#include "common/hex.h"
#include "common/saturating.h"
#include "common/scope_guard.h"
#include "core/game_paths.h"
#include "core/md5.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/long_path.h"
#include "platform/md5.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/shared_read.h"

namespace kest {

namespace {

using platform::HttpMethod;
using platform::HttpRequest;

std::string shown(const std::filesystem::path& p) { return platform::shown_path(p); }

std::string cannot_create(const std::filesystem::path& p, const std::string& error) {
  return "Не удалось создать " + shown(p) + ": " + error;
}

using platform::remove_quietly;

Status ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(platform::for_file_calls(folder), ec);
  if (ec) return fail(cannot_create(folder, platform::error_text(ec)), platform::error_code_of(ec));
  return {};
}

// The destination's name, its first 40 UTF-16 units at most: a temporary's
// name stays short whatever the file's (a name of 255 units is allowed).
std::string temp_base_name(const std::filesystem::path& destination) {
  const auto name = destination.filename();
  if (name.empty() || !is_valid_unicode_name(name)) return "download";
  const std::string text = path_utf8(name);
  std::size_t units = 0, i = 0, kept = 0;
  while (i < text.size()) {
    const auto cp = next_code_point(text, i);
    units += cp && *cp > 0xFFFF ? 2 : 1;
    if (units > TEMP_NAME_UNITS) break;
    kept = i;
  }
  return text.substr(0, kept);
}

std::filesystem::path part_path(const std::string& uuid, int index) {
  return download_temp_folder() / u8path(uuid + "." + std::to_string(index) + ".part");
}

// Finished-worker count with a wait that ends early when all are done.
class WorkerLatch {
 public:
  void done() {
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    cv_.notify_all();
  }
  // True when `total` workers have finished.
  bool wait_for(int total, std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, d, [&] { return finished_ >= total; });
  }
  bool all(int total) {
    std::lock_guard lock(mutex_);
    return finished_ >= total;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int finished_ = 0;
};

// Why streaming a body into a file stopped: the file refused bytes (`writing`),
// the run was cancelled, or the body broke off.
struct StreamError {
  bool writing = false;
  bool cancelled = false;
  Error error;
};

// Writes the rest of the body into the file through STREAM_CHUNK-sized chunks;
// `written` hears of every chunk that reached the file, and answering false
// stops the transfer (a broken-off body). A cancel request stops it before the
// next chunk is written.
std::optional<StreamError> stream_into(platform::HttpResponse& response, platform::OutputFile& file,
                                       const CancelToken& cancel, const std::function<bool(std::size_t)>& written) {
  std::optional<Error> write_error;
  bool cancelled = false;
  bool stopped = false;
  auto body = response.read_each(STREAM_CHUNK, [&](const char* data, std::size_t size) {
    if (cancel.cancelled()) {
      cancelled = true;
      return false;
    }
    if (auto st = file.write_all(data, size); !st) {
      write_error = st.failure();
      return false;
    }
    stopped = !written(size);
    return !stopped;
  });
  if (cancelled) return StreamError{false, true, cancelled_error()};
  if (write_error) return StreamError{true, false, *write_error};
  if (!body) return StreamError{false, false, body.failure()};
  if (stopped) return StreamError{false, false, fail("остановлено")};
  return std::nullopt;
}

// The error of a failed stream as the caller words it, with its code; a cancel
// stays as it is.
Error stream_error(const StreamError& e, const char* writing, const char* broken) {
  if (e.cancelled) return e.error;
  return fail((e.writing ? writing : broken) + e.error.text, e.error.code);
}

// One part, first byte `first` to `last`. `have` bytes of it are already in the
// part file (kept by an earlier try of the same version, named by `if_range`);
// only the rest is asked for, and appended. `stop` breaks the transfer off.
Status fetch_range(const ContentClient& client, const std::string& url, std::uint64_t first, std::uint64_t last,
                   const std::filesystem::path& part, std::atomic<std::uint64_t>& counter, std::uint64_t have,
                   const std::string& if_range, std::uint64_t length, const std::atomic<bool>& stop) {
  if (have == 0) remove_quietly(part);
  if (first + have > last) return {};  // kept whole
  const std::uint64_t from = first + have;
  const std::string range = std::to_string(from) + "-" + std::to_string(last);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Range", "bytes=" + range}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  if (have > 0 && !if_range.empty()) headers.emplace_back("If-Range", if_range);
  auto response = client.http->send(HttpRequest{HttpMethod::Get, url, std::move(headers), {}});
  if (!response) return response.failure();
  auto& r = *response.value();
  const int status = r.status();
  if (!(status == 206 || (status == 200 && from == 0)))
    return fail("HTTP " + std::to_string(status) + " (range " + range + ")");
  // The rest of a kept part must be exactly the rest of the same file.
  if (have > 0) {
    const auto answered = r.header("Content-Range");
    const auto parsed = answered ? parse_content_range(*answered) : std::nullopt;
    if (!parsed || *parsed != ContentRange{from, last, length})
      return fail("HTTP " + std::to_string(status) + " (range " + range + ")");
  }
  auto file = have > 0 ? platform::OutputFile::open_end(part) : platform::OutputFile::create(part);
  if (!file) return fail("часть " + shown(part) + ": " + file.error(), file.code());
  std::uint64_t received = 0;
  if (auto e = stream_into(r, *file, client.cancel, [&](std::size_t size) {
        received += size;
        counter.fetch_add(size, std::memory_order_relaxed);
        return !stop.load(std::memory_order_relaxed);
      })) {
    // A part that got nothing keeps nothing.
    if (have == 0 && received == 0) {
      file->close();
      remove_quietly(part);
    }
    return stream_error(*e, "запись range: ", "обрыв range: ");
  }
  const std::uint64_t expected = last - from + 1;
  if (status == 206 && received != expected)
    return fail("range обрезан: " + std::to_string(received) + " из " + std::to_string(expected) + " (" + range +
                ")");
  file->close();
  return {};
}

PartPaths plan_part_paths(const std::string& uuid) {
  PartPaths parts;
  for (int i = 0; i < RANGE_PARTS; ++i) parts[static_cast<std::size_t>(i)] = part_path(uuid, i);
  return parts;
}

// Bytes an earlier try kept of each part: the part files' sizes, where they are
// no longer than their parts; a longer one (a whole file answered to a range)
// is deleted.
std::array<std::uint64_t, RANGE_PARTS> kept_part_sizes(const PartPaths& parts, std::uint64_t length) {
  std::array<std::uint64_t, RANGE_PARTS> have{};
  for (int i = 0; i < RANGE_PARTS; ++i) {
    const auto& part = parts[static_cast<std::size_t>(i)];
    std::error_code ec;
    const auto size = std::filesystem::file_size(platform::for_file_calls(part), ec);
    if (ec) continue;
    const auto [first, last] = range_of_part(length, i);
    if (size > last - first + 1) {
      remove_quietly(part);
      continue;
    }
    have[static_cast<std::size_t>(i)] = size;
  }
  return have;
}

// What the range workers share. They hold it through a shared pointer, so
// nothing they touch can go away before they do.
struct RangeWork {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> stop{false};
  WorkerLatch latch;
  std::array<std::optional<Error>, RANGE_PARTS> errors;
};

struct StartedWorkers {
  std::vector<std::thread> threads;
  std::optional<std::string> start_error;  // the system refused a thread
};

// One worker per part, each with a clone of the client. A refused thread ends
// the starting; the parts already started still run.
StartedWorkers start_range_workers(const ContentClient& client, const std::string& url, std::uint64_t length,
                                   const PartPaths& parts, const std::array<std::uint64_t, RANGE_PARTS>& have,
                                   const std::string& if_range, const std::shared_ptr<RangeWork>& work) {
  StartedWorkers started;
  started.threads.reserve(RANGE_PARTS);
  for (int i = 0; i < RANGE_PARTS; ++i) {
    const auto [first, last] = range_of_part(length, i);
    try {
      std::function<void()> job = [client, url, first = first, last = last,
                                   part = parts[static_cast<std::size_t>(i)], work, i,
                                   kept = have[static_cast<std::size_t>(i)], if_range, length] {
        auto& slot = work->errors[static_cast<std::size_t>(i)];
        try {
          auto st = fetch_range(client, url, first, last, part, work->counter, kept, if_range, length, work->stop);
          if (!st) slot = st.failure();
        } catch (...) {
          slot = fail("поток загрузки упал");
        }
        work->latch.done();
      };
      started.threads.push_back(client.start_thread ? client.start_thread(std::move(job))
                                                    : std::thread(std::move(job)));
    } catch (const std::exception& e) {
      started.start_error = std::string("поток загрузки не запущен: ") + e.what();
      break;
    }
  }
  return started;
}

// Reports the shared counter every RANGED_POLL while workers run, joins them
// and reports once more at the end.
void wait_for_range_workers(StartedWorkers& started, RangeWork& work, std::uint64_t length, TransferGauge& gauge) {
  const int count = static_cast<int>(started.threads.size());
  while (!work.latch.all(count)) {
    if (!gauge.report(work.counter.load(std::memory_order_relaxed), true, length)) work.stop = true;
    if (work.latch.wait_for(count, RANGED_POLL)) break;
  }
  for (auto& t : started.threads) t.join();
  gauge.report(work.counter.load(std::memory_order_relaxed), true, length);
}

// The first failure in part order; a refused thread counts after the parts. A
// cancel wins over any failure it caused in the other parts, and a part that
// could not reach the server over the others: the try then waits for the
// network, and every part is completed from what it kept.
std::optional<Error> first_range_error(const RangeWork& work, const StartedWorkers& started) {
  for (const auto& e : work.errors)
    if (e && e->code == ErrorCode::Cancelled) return e;
  for (const auto& e : work.errors)
    if (e && e->code == ErrorCode::NoConnection) return e;
  for (const auto& e : work.errors)
    if (e) return e;
  if (started.start_error) return fail(*started.start_error);
  return std::nullopt;
}

// Joins the parts into `temp` in order and gives the byte count. Part 0
// becomes the file when it can be renamed, and the others are appended to it:
// a quarter less to copy. Each part is deleted once it is in.
Result<std::uint64_t> assemble_parts(const PartPaths& parts, const std::filesystem::path& temp) {
  std::uint64_t sum = 0;
  std::size_t first_copied = 0;
  auto out = [&]() -> Result<platform::OutputFile> {
    std::error_code ec;
    const auto head_size = std::filesystem::file_size(platform::for_file_calls(parts[0]), ec);
    if (ec || !platform::rename_file(parts[0], temp)) return platform::OutputFile::create(temp);
    sum = head_size;
    first_copied = 1;
    return platform::OutputFile::open_end(temp);
  }();
  if (!out) return fail(cannot_create(temp, out.error()), out.code());
  for (std::size_t i = first_copied; i < parts.size(); ++i) {
    auto in = platform::SharedReadFile::open(parts[i]);
    if (!in) return fail("часть файла: " + in.error(), in.code());
    auto n = out->append_from(*in, ASSEMBLY_CHUNK);
    if (!n) return fail("сборка файла: " + n.error(), n.code());
    sum = add_saturating(sum, n.value());
    remove_quietly(parts[i]);
  }
  out->flush();
  return sum;
}

std::string truncated_text(std::uint64_t received, std::uint64_t expected) {
  return "файл обрезан: получено " + std::to_string(received) + " из " + std::to_string(expected) + " байт";
}

}  // namespace

TransferGauge::TransferGauge(TransferCallback callback, std::function<Clock::time_point()> now)
    : callback_(std::move(callback)), now_(std::move(now)) {
  if (!now_) now_ = Clock::now;
  started_ = now_();
}

bool TransferGauge::report(std::uint64_t received, bool known, std::uint64_t expected) {
  if (callback_) {
    const double seconds = std::chrono::duration<double>(now_() - started_).count();
    const double speed = static_cast<double>(received) / std::max(seconds, 0.05) / 1048576.0;
    callback_(TransferProgress{received, known, known ? expected : 0, speed});
  }
  return !stop_ || !stop_();
}

std::filesystem::path download_temp_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // No usable temporary folder: relative to the working folder, so the error
  // surfaces when the folder is created.
  if (ec) base = std::filesystem::path(".");
  return base / "KestLauncher";
}

namespace {

// "{32 hex digits}.{0-3}.part" or anything ending in ".kestpart".
bool is_download_temporary(const std::string& name) {
  if (name.ends_with(".kestpart")) return true;
  if (name.size() != 32 + 7 || !name.ends_with(".part") || name[32] != '.') return false;
  if (name[33] < '0' || name[33] >= '0' + RANGE_PARTS) return false;
  return std::all_of(name.begin(), name.begin() + 32,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remove_stale_temporaries(std::filesystem::file_time_type now) {
  auto held = platform::list_folder(download_temp_folder());
  if (!held) return;
  for (const std::filesystem::path& p : *held) {
    if (!is_download_temporary(path_utf8(p.filename()))) continue;
    const std::filesystem::path at = platform::for_file_calls(p);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(at, ec) || ec) continue;
    const auto written = std::filesystem::last_write_time(at, ec);
    if (ec || now - written < STALE_TEMPORARY_AGE) continue;  // in use, or a clock gone back
    remove_quietly(p);
  }
}

void remove_stale_staged_files(const platform::OpenFolder& folder, std::filesystem::file_time_type now) {
  auto entries = folder.entries();
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    // Only files of that name, never a link nor what it points to.
    if (entry.kind != platform::PathKind::File) continue;
    if (!path_utf8(entry.name).ends_with(platform::SIBLING_SUFFIX)) continue;
    if (entry.modified > now - STALE_TEMPORARY_AGE) continue;
    (void)folder.remove(entry.name);
  }
}

void remove_stale_staged_files(const std::filesystem::path& folder, std::filesystem::file_time_type now) {
  if (auto opened = platform::OpenFolder::open(folder)) remove_stale_staged_files(*opened, now);
}

Result<std::filesystem::path> temp_download_path(const std::filesystem::path& destination) {
  const auto folder = download_temp_folder();
  if (auto st = ensure_folder(folder); !st) return st.failure();
  const auto path = folder / u8path(temp_base_name(destination) + "_" + platform::random_uuid_hex() + ".kestpart");
  remove_quietly(path);
  return path;
}

std::pair<std::uint64_t, std::uint64_t> range_of_part(std::uint64_t length, int index) {
  const std::uint64_t part = length / RANGE_PARTS + (length % RANGE_PARTS ? 1 : 0);
  const std::uint64_t first = part * static_cast<std::uint64_t>(index);
  return {first, std::min(first + part - 1, length - 1)};
}

namespace {

// Something in place that could not be replaced, or no file there that could
// be written.
Error not_placed(const std::filesystem::path& destination, bool occupied, const Error& error) {
  return fail((occupied ? "Не удалось заменить " : "Не удалось записать ") + shown(destination) + ": " + error.text,
              error.code);
}

// The new file takes the old one's name in one step, never after deleting it:
// whatever fails, the old file is still there, and so is the temporary. The
// final name appears only by a rename on its own volume: across volumes (%TEMP%
// on C:, the game on D:) through a sibling next to the destination.
Status move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  if (auto moved = platform::move_file(temporary, destination); !moved) {
    std::error_code ec;
    return not_placed(destination,
                      std::filesystem::exists(std::filesystem::symlink_status(platform::for_file_calls(destination), ec)),
                      moved.failure());
  }
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  auto st = move_into_place(temporary, destination);
  if (!st) remove_quietly(temporary);
  return st;
}

// ---- bytes kept for a later try or run ----------------------------------------

namespace {

// The name every try and every run gives the kept bytes of one version of one
// file: 32 hex digits from the manifest path and the version's validators and
// length, so that bytes of another version are never found under it.
std::string kept_key(const std::string& manifest_path, const FileVersion& version) {
  std::string text = manifest_path;
  text += '\n';
  text += std::to_string(version.length);
  text += '\n';
  text += version.etag.value_or(std::string());
  text += '\n';
  text += version.last_modified.value_or(std::string());
  text += '\n';
  text += version.sha256;
  auto digest = md5_bytes(text);
  return digest ? *digest : platform::random_uuid_hex();
}

}  // namespace

KeptBytes::KeptBytes(std::string manifest_path) : manifest_path_(std::move(manifest_path)) { name(std::nullopt); }

KeptBytes::~KeptBytes() {
  if (!keep_) drop();
}

void KeptBytes::name(const std::optional<FileVersion>& version) {
  const std::string key = version ? kept_key(manifest_path_, *version) : platform::random_uuid_hex();
  parts_ = plan_part_paths(key);
  single_ = download_temp_folder() /
            u8path(temp_base_name(u8path(manifest_path_)) + "_" + key + ".kestpart");
}

void KeptBytes::adopt(const std::optional<FileVersion>& now) {
  if (version_ && now && same_version(*version_, *now)) return;
  drop();
  version_.reset();
  if (now && now->resumable()) version_ = now;
  name(version_);
}

bool KeptBytes::holds_bytes() const {
  if (!version_) return false;
  std::error_code ec;
  for (const auto& p : parts_)
    if (std::filesystem::file_size(platform::for_file_calls(p), ec) > 0 && !ec) return true;
  ec.clear();
  return std::filesystem::file_size(platform::for_file_calls(single_), ec) > 0 && !ec;
}

ExpectedContent expected_content(const ManifestEntry& entry) { return {entry.md5, entry.size, entry.sha256}; }

std::optional<FileVersion> listed_version(const ManifestEntry& entry) {
  if (!entry.size || entry.sha256.empty()) return std::nullopt;
  return listed_version(*entry.size, entry.sha256);
}

void KeptBytes::drop() {
  for (const auto& p : parts_) remove_quietly(p);
  remove_quietly(single_);
}

// ---- the steps of a try, with what earlier tries kept --------------------------

namespace {

// Whether what was read of a finished file is what `expected` names; the
// refusal carries ErrorCode::DigestMismatch.
Status judge(const ContentDigests& got, const ExpectedContent& expected) {
  if (expected.size && got.size != *expected.size)
    return fail("размер не совпал: " + std::to_string(got.size) + " байт вместо " + std::to_string(*expected.size),
                ErrorCode::DigestMismatch);
  if (got.md5 != expected.md5) return fail("контрольная сумма не совпала: " + got.md5, ErrorCode::DigestMismatch);
  if (got.sha256 != expected.sha256)
    return fail("SHA-256 не совпал со списком файлов: " + got.sha256, ErrorCode::DigestMismatch);
  return {};
}

// A checked file staged beside its destination: its name in the destination's
// opened folder, and the file, still open.
struct Staged {
  std::filesystem::path name;
  platform::OutputFile file;
};

// The finished temporary copied into a new file in the destination's opened
// folder, the copy's bytes checked as they are written; the temporary is gone
// after. The new file is created where nothing had its name (what a killed run
// left under it, or a link, goes first; never what a link points to), takes
// the permissions of its folder and lies on its volume: once checked, nothing
// below the folder's own protection can change it before it is renamed into
// place, through the same folder and (Windows) the same handle. Its name is
// short, and the same for every placement of that file ("{MD5 of the file's
// name}.kestmove"), so that the next placement of a file a killed run was
// placing takes its leftover with it.
Result<Staged> stage_checked(const std::filesystem::path& temp, const platform::OpenFolder& folder,
                             const std::filesystem::path& destination, const ExpectedContent& expected) {
  ScopeGuard drop_temp([&] { remove_quietly(temp); });
  const auto key = md5_bytes(path_utf8(destination.filename()));
  const std::filesystem::path name = u8path((key ? *key : platform::random_uuid_hex()) + platform::SIBLING_SUFFIX);
  const std::filesystem::path staged = destination.parent_path() / name;  // as the texts name it
  (void)folder.remove(name);
  auto in = platform::SharedReadFile::open(temp);
  if (!in) return fail(shown(temp) + ": " + in.error(), in.code());
  auto out = folder.create_file(name);
  if (!out) return fail(cannot_create(staged, out.error()), out.code());
  ScopeGuard drop_staged([&] {
    out->close();
    (void)folder.remove(name);
  });
  std::optional<platform::Md5> md5;
  std::optional<platform::Sha256> sha256;
  if (!expected.md5.empty()) md5.emplace();
  if (!expected.sha256.empty()) sha256.emplace();
  ContentDigests got;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(STREAM_CHUNK);
  for (;;) {
    auto read = in->read(buffer.get(), STREAM_CHUNK);
    if (!read) return read.failure();
    if (*read == 0) break;
    if (md5) md5->update(buffer.get(), *read);
    if (sha256) sha256->update(buffer.get(), *read);
    got.size += *read;
    if (auto written = out->write_all(buffer.get(), *read); !written)
      return fail("Не удалось записать " + shown(staged) + ": " + written.error(), written.code());
  }
  if (auto synced = out->sync(); !synced)
    return fail("Не удалось записать " + shown(staged) + ": " + synced.error(), synced.code());
  if (md5) {
    auto digest = md5->finish();
    if (!digest) return digest.failure();
    got.md5 = hex_lower(*digest);
  }
  if (sha256) {
    auto digest = sha256->finish();
    if (!digest) return digest.failure();
    got.sha256 = hex_lower(*digest);
  }
  if (auto st = judge(got, expected); !st) return st.failure();
  drop_staged.dismiss();
  return Staged{name, std::move(*out)};
}

// A finished temporary is put in place only when it is what `expected` names:
// the manifest's MD5, and the listed length and SHA-256 where the server lists
// them. A wrong file never replaces the old one. Checked here once, in one
// reading, the file needs no reading after it is in place. With
// ContentClient::destination_folder the checked bytes are a copy made in the
// destination's opened folder (stage_checked), renamed into place there; else
// the temporary itself, moved by path.
Status place_checked(const ContentClient& client, const std::filesystem::path& temp,
                     const std::filesystem::path& destination, const ExpectedContent& expected) {
  std::shared_ptr<const platform::OpenFolder> folder;
  std::optional<Staged> staged;
  std::filesystem::path source = temp;
  if (client.destination_folder) {
    auto opened = client.destination_folder(destination.parent_path());
    if (!opened) {
      remove_quietly(temp);
      return opened.failure();
    }
    folder = std::move(*opened);
    auto made = stage_checked(temp, *folder, destination, expected);
    if (!made) return made.failure();
    staged.emplace(std::move(*made));
    source = destination.parent_path() / staged->name;
  } else {
    if (expected.size) {
      std::error_code ec;
      const std::uint64_t size = std::filesystem::file_size(platform::for_file_calls(temp), ec);
      if (!ec && size != *expected.size) {
        remove_quietly(temp);
        return judge(ContentDigests{size, expected.md5, expected.sha256}, expected);
      }
    }
    if (!expected.md5.empty() || !expected.sha256.empty()) {
      auto digests = content_digests(temp, !expected.md5.empty(), !expected.sha256.empty());
      if (!digests) {
        remove_quietly(temp);
        return digests.failure();
      }
      if (auto st = judge(*digests, expected); !st) {
        remove_quietly(temp);
        return st;
      }
    }
  }
  if (client.before_placing) client.before_placing(temp, source);
  const std::filesystem::path name = destination.filename();
  // Whether something has the destination's name (not followed).
  const auto occupied = [&] {
    if (folder) {
      auto kind = folder->kind(name);
      return kind && *kind != platform::PathKind::Missing;
    }
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(platform::for_file_calls(destination), ec));
  };
  const auto move = [&]() -> Status {
    if (!folder) return move_into_place(source, destination);
    if (auto renamed = folder->rename(staged->name, *folder, name, &staged->file); !renamed)
      return not_placed(destination, occupied(), renamed.failure());
    return {};
  };
  const auto drop_source = [&] {
    if (!folder) return remove_quietly(source);
    staged->file.close();
    (void)folder->remove(staged->name);
  };
  // The checked file is placed again after a pause while something holds the
  // old one; it is not fetched again for that.
  for (std::size_t pause = 0;; ++pause) {
    auto placed = move();
    // Refused access to an old file is what a scanner or a backup holding it
    // gives on Windows; with no old file there the folder itself refuses, and
    // no pause changes that.
    const bool held = placed.code() == ErrorCode::SharingViolation ||
                      (placed.code() == ErrorCode::AccessDenied && occupied());
    if (placed || !held || pause == PLACE_RETRY_PAUSES.size() || client.cancel.cancelled()) {
      if (!placed) drop_source();
      return placed;
    }
    client.sleep(PLACE_RETRY_PAUSES[pause]);
  }
}

// An announced length that the volume of `folder` cannot hold is refused
// before a byte of it is written; a volume the system says nothing of is
// written to as before.
Status check_room(const std::filesystem::path& folder, std::uint64_t needed) {
  const std::optional<std::uint64_t> free = platform::available_disk_bytes(folder);
  if (!free || *free >= needed) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(needed) + " байт, свободно " +
                  std::to_string(*free) + " байт (" + shown(folder) + ")",
              ErrorCode::DiskFull);
}

// The ranged fetch into `parts`. With `version`, bytes kept in the parts are
// completed and what a failure leaves is kept; without, parts start empty and
// a failure deletes them.
Result<std::uint64_t> ranged_into(const ContentClient& client, const std::string& url,
                                  const std::filesystem::path& destination, std::uint64_t length,
                                  TransferGauge& gauge, const PartPaths& parts, const FileVersion* version,
                                  const ExpectedContent& expected) {
  if (auto st = ensure_folder(download_temp_folder()); !st) return st.failure();
  std::array<std::uint64_t, RANGE_PARTS> have{};
  if (version) {
    have = kept_part_sizes(parts, length);
  } else {
    for (const auto& p : parts) remove_quietly(p);
  }
  // No part file outlives a fetch that may not be resumed; the parts of one that
  // may are kept for the next try unless assembly takes them.
  ScopeGuard remove_parts([&] {
    for (const auto& p : parts) remove_quietly(p);
  });
  if (version) remove_parts.dismiss();

  auto work = std::make_shared<RangeWork>();
  std::uint64_t kept = 0;
  for (auto h : have) kept += h;
  work->counter = kept;
  if (auto st = check_room(download_temp_folder(), length - std::min(kept, length)); !st) return st.failure();
  StartedWorkers started =
      start_range_workers(client, url, length, parts, have, version ? version->if_range() : std::string(), work);
  wait_for_range_workers(started, *work, length, gauge);
  if (auto error = first_range_error(*work, started)) return *error;

  // From here the parts become the file: whatever happens, they are gone after.
  ScopeGuard remove_assembled([&] {
    for (const auto& p : parts) remove_quietly(p);
  });
  auto temp = temp_download_path(destination);
  if (!temp) return temp.failure();
  ScopeGuard remove_temp([&] { remove_quietly(*temp); });
  auto sum = assemble_parts(parts, *temp);
  if (!sum) return sum.failure();
  if (*sum != length) return fail(truncated_text(*sum, length));
  remove_temp.dismiss();  // place_checked takes care of it from here
  if (auto st = place_checked(client, *temp, destination, expected); !st) return st.failure();
  return length;
}

// One stream into `temp`. With `version` and a known length, bytes an earlier
// try kept in `temp` are completed ("Range: bytes=N-", If-Range naming the
// version) and what a broken stream leaves is kept; a server that sends the
// whole file instead is written from the start.
Result<std::uint64_t> single_into(const ContentClient& client, const std::string& url,
                                  const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                  TransferGauge& gauge, const std::filesystem::path& temp, const FileVersion* version,
                                  const ExpectedContent& expected_content) {
  if (auto st = ensure_folder(download_temp_folder()); !st) return st.failure();
  const bool resumable = version != nullptr && head.has_value();
  std::uint64_t have = 0;
  if (resumable) {
    std::error_code ec;
    have = std::filesystem::file_size(platform::for_file_calls(temp), ec);
    if (ec || have >= *head) have = 0;
  }
  if (have == 0) remove_quietly(temp);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  if (have > 0) {
    headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    if (!version->if_range().empty()) headers.emplace_back("If-Range", version->if_range());
  }
  // Bytes that are not the start of this version never stay.
  ScopeGuard remove_temp([&] { remove_quietly(temp); });
  auto response = client.http->send(HttpRequest{HttpMethod::Get, url, std::move(headers), {}});
  if (!response) {
    if (resumable) remove_temp.dismiss();
    return response.failure();
  }
  auto& r = *response.value();
  if (r.status() < 200 || r.status() > 299) {
    if (resumable) remove_temp.dismiss();
    return http_status_failure(client, url, r);
  }
  bool append = false;
  if (have > 0 && r.status() == 206) {
    const auto answered = r.header("Content-Range");
    const auto parsed = answered ? parse_content_range(*answered) : std::nullopt;
    if (!parsed || *parsed != ContentRange{have, *head - 1, *head}) return fail("HTTP " + platform::http_status_text(206));
    append = true;
  }
  if (!append) have = 0;  // the whole file came (the version changed, or Range was ignored)
  const auto announced = r.content_length();
  const bool known = announced.has_value() || head.has_value();
  // A listed length is the file's own: a server that announces another one
  // is not serving that file, and no stream is read past it.
  const bool listed = version != nullptr && !version->sha256.empty() && head.has_value();
  const std::uint64_t expected = append || listed ? *head : announced ? *announced : head.value_or(0);
  if (listed && announced && add_saturating(have, *announced) != expected)
    return fail("сервер отдаёт " + std::to_string(add_saturating(have, *announced)) + " байт вместо " +
                    std::to_string(expected) + " из списка файлов",
                ErrorCode::DigestMismatch);

  if (announced)
    if (auto st = check_room(download_temp_folder(), *announced); !st) {
      if (append) remove_temp.dismiss();  // the kept bytes are still good
      return st.failure();
    }
  auto file = append ? platform::OutputFile::open_end(temp) : platform::OutputFile::create(temp);
  if (!file) return fail(cannot_create(temp, file.error()), file.code());
  std::uint64_t received = have;
  bool overran = false;
  if (auto e = stream_into(r, *file, client.cancel, [&](std::size_t size) {
        received = add_saturating(received, size);
        // A body longer than the length it has is not that file: read no further.
        overran = known && expected != 0 && received > expected;
        return !overran && gauge.report(received, known, expected);
      })) {
    file->close();
    // Longer than its listed length, it is not the listed file: another try
    // would bring the same.
    if (overran)
      return fail("файл длиннее " + std::to_string(expected) + " байт",
                  listed ? ErrorCode::DigestMismatch : ErrorCode::Other);
    // Bytes that reached the file are the file's, a cancelled run's too (the
    // next run completes them); a failed write may have left a piece of a chunk
    // behind, and an empty file keeps nothing.
    if (resumable && !e->writing && received > 0 && received < *head) remove_temp.dismiss();
    return stream_error(*e, "ошибка записи: ", "обрыв загрузки: ");
  }
  file->flush();
  file->close();
  if (received == 0) return fail("пустой ответ сервера");
  if (known && expected != 0 && expected != received) {
    // A stream that ended early is kept for the next try; one that ran long is
    // not this version.
    if (resumable && received < expected) remove_temp.dismiss();
    return fail(truncated_text(received, expected));
  }
  remove_temp.dismiss();  // place_checked takes care of it from here
  if (auto st = place_checked(client, temp, destination, expected_content); !st) return st.failure();
  return received;
}

// Whether the old file at the destination may serve a delta download of a new
// version of `length` bytes.
bool delta_candidate(const std::filesystem::path& destination, std::uint64_t length) {
  return length >= DELTA_MIN_SIZE && has_old_version_for_delta(destination);
}

// The new version built from the old one at the destination and the missing
// runs, checked against the manifest's MD5 and put in place as a download is.
// An error of the delta itself means: download the file as usual.
struct DeltaTry {
  bool placed = false;
  std::optional<Error> place_error;  // built, but replace_file failed
  // The server could not be reached: the try ends with this, and the next one
  // tries the delta again rather than the whole file.
  std::optional<Error> no_connection;
};

DeltaTry try_delta(const ContentClient& client, const std::string& base, const std::string& url,
                   const ManifestEntry& entry, const std::filesystem::path& destination, std::uint64_t length,
                   TransferGauge& gauge) {
  auto temp = temp_download_path(destination);
  if (!temp) return {};
  DeltaRequest request;
  request.file_url = url;
  request.index_url =
      blocks_url(base, entry.path, client.block_index_sha256 ? client.block_index_sha256(entry.path) : std::string());
  request.local = destination;
  request.temporary = *temp;
  request.length = length;
  request.md5 = entry.md5;
  if (client.check_block_index)
    request.check_index = [&](std::string_view index) { return client.check_block_index(entry.path, index); };
  request.progress = [&](std::uint64_t assembled) { gauge.report(assembled, true, length); };
  if (auto built = download_delta(client, request); !built) {
    if (built.code() == ErrorCode::NoConnection) return DeltaTry{false, std::nullopt, built.failure()};
    return {};
  }
  // Checked against the MD5 as it was built, against the listed length and
  // SHA-256 here; placed as any download is.
  if (auto st = place_checked(client, *temp, destination, ExpectedContent{{}, entry.size, entry.sha256}); !st)
    return DeltaTry{false, st.failure(), std::nullopt};
  return DeltaTry{true, std::nullopt, std::nullopt};
}

}  // namespace

Result<std::uint64_t> fetch_keeping(const ContentClient& client, const std::string& url,
                                    const std::filesystem::path& destination, const std::optional<FileVersion>& version,
                                    TransferGauge& gauge, KeptBytes& kept, const ExpectedContent& expected) {
  kept.adopt(version);
  const auto length = version ? std::optional<std::uint64_t>(version->length) : std::nullopt;
  if (length && *length >= RANGED_MIN_SIZE) {
    auto ranged = ranged_into(client, url, destination, *length, gauge, kept.parts(), kept.version(), expected);
    // A server out of reach is no reason for one stream: the next try, once the
    // network is back, completes each part from what it kept.
    if (ranged || ranged.code() == ErrorCode::Cancelled || ranged.code() == ErrorCode::DigestMismatch ||
        ranged.code() == ErrorCode::LinkInPath || ranged.code() == ErrorCode::NoConnection || gauge.stopped())
      return ranged;
    // The ranged error is dropped: the same try goes on as one stream.
  }
  return single_into(client, url, destination, length, gauge, kept.single(), kept.version(), expected);
}

Result<std::uint64_t> download_ranged(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::uint64_t length,
                                      TransferGauge& gauge) {
  return ranged_into(client, url, destination, length, gauge, plan_part_paths(platform::random_uuid_hex()), nullptr,
                     {});
}

Result<std::uint64_t> download_single(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                      TransferGauge& gauge) {
  auto temp = temp_download_path(destination);
  if (!temp) return temp.failure();
  return single_into(client, url, destination, head, gauge, *temp, nullptr, {});
}

bool has_old_version_for_delta(const std::filesystem::path& destination) {
  std::error_code ec;
  const std::filesystem::path at = platform::for_file_calls(destination);
  if (!std::filesystem::is_regular_file(at, ec)) return false;
  const auto size = std::filesystem::file_size(at, ec);
  return !ec && size >= DELTA_MIN_SIZE;
}

Result<std::uint64_t> download_file(const ContentClient& client, const std::string& base,
                                    const std::filesystem::path& game_folder, const ManifestEntry& entry,
                                    const TransferCallback& progress, const FetchedSource& fetched,
                                    FileAddress address) {
  auto destination = join_game_path(game_folder, entry.path);
  if (!destination) return destination.failure();
  const std::string url =
      address == FileAddress::ByDigest ? file_url(base, entry.path, entry.sha256) : file_url(base, entry.path);
  const bool by_digest = is_digest_address(url);
  TransferGauge gauge(progress, client.now);
  KeptBytes kept(entry.path);
  // A failed try deletes the destination, so only the first try finds the old
  // version to build the new one from.
  bool delta_tried = false;

  // A read-ahead fetch of the file is its first try; the speed shown is that of
  // its own transfer.
  std::optional<Result<FetchedFile>> first;
  if (fetched) {
    first = fetched([&](TransferGauge::Clock::time_point started, std::uint64_t received, bool known,
                        std::uint64_t expected) {
      gauge.began_at(started);
      gauge.report(received, known, expected);
    });
  }
  // A fetched file that is never put in place goes with the try that had it.
  ScopeGuard drop_first([&] {
    if (first && *first) remove_quietly((*first)->temporary);
  });

  const ExpectedContent expected = expected_content(entry);
  // Whether the current try began from kept bytes.
  bool resumed = false;
  Error error;
  for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
    if (client.cancel.cancelled()) {
      kept.keep();
      return cancelled_error();
    }
    resumed = false;
    auto result = [&]() -> Result<std::uint64_t> {
      // The destination's folder, made where missing: through opened folders
      // for the elevated run (a link on the way ends the download here, before
      // any byte), by path otherwise.
      const auto folder = destination->parent_path();
      Status made;
      if (!client.destination_folder) {
        made = ensure_folder(folder);
      } else if (auto opened = client.destination_folder(folder); !opened) {
        made = opened.failure();
      }
      if (!made) {
        if (first && *first) remove_quietly((*first)->temporary);
        first.reset();
        return made.failure();
      }
      if (first) {
        const Result<FetchedFile> got = std::move(*first);
        first.reset();
        if (!got) return got.failure();
        gauge.began_at(got->started);
        gauge.report(got->size, got->known, got->expected);
        resumed = got->resumed;
        if (auto st = place_checked(client, got->temporary, *destination, expected); !st) return st.failure();
        return got->size;
      }
      // The publisher's list names the file's length: nothing to ask the server.
      std::optional<FileVersion> version = listed_version(entry);
      if (!version) {
        auto asked = ask_version(client, url);
        // A server out of reach tells nothing of the version: what earlier
        // tries kept stays for the try after the wait.
        if (!asked && asked.code() == ErrorCode::NoConnection) return asked.failure();
        if (asked) version = *asked;
      }
      kept.adopt(version);
      resumed = kept.holds_bytes();
      if (!delta_tried && version && delta_candidate(*destination, version->length)) {
        delta_tried = true;
        const std::uint64_t length = version->length;
        const DeltaTry delta = try_delta(client, base, url, entry, *destination, length, gauge);
        if (delta.placed) return length;
        if (delta.place_error) return *delta.place_error;
        // The network went: the delta is tried again once it is back.
        if (delta.no_connection) {
          delta_tried = false;
          return *delta.no_connection;
        }
        // Otherwise the file comes as usual, in the same try; should the
        // network go meanwhile, the next try begins with the delta again.
        auto whole = fetch_keeping(client, url, *destination, version, gauge, kept, expected);
        if (!whole && whole.code() == ErrorCode::NoConnection) delta_tried = false;
        return whole;
      }
      return fetch_keeping(client, url, *destination, version, gauge, kept, expected);
    }();
    if (result) return result;
    // Cancelled: no further try, and the destination stays as it was (a file
    // that was in place before this run is still the player's). What came of
    // this version stays for the next run.
    if (result.code() == ErrorCode::Cancelled || client.cancel.cancelled()) {
      kept.keep();
      return cancelled_error();
    }
    // Whole bytes that are not the manifest's file: another try would bring the
    // same; the old file stays as it was. Unless the try began from bytes an
    // earlier try or run kept: those may be of another version of the file, and
    // they are gone now, so the next try fetches it all.
    if (result.code() == ErrorCode::DigestMismatch && !std::exchange(resumed, false)) return result;
    // A destination behind a link: nothing there is touched, and no try passes.
    if (result.code() == ErrorCode::LinkInPath) return result;
    // The store no longer holds this version: the caller decides whether the
    // server moved on to a newer publication.
    if (by_digest && result.code() == ErrorCode::NotOnServer) return result;
    // This computer's refusals (access, a file held past the placement's own
    // pauses, a full disk): fetching the file again changes none of them.
    if (result.code() == ErrorCode::AccessDenied || result.code() == ErrorCode::SharingViolation ||
        result.code() == ErrorCode::DiskFull)
      return result;
    // The old file, if any, stays in place whatever the try did.
    error = result.failure();
    if (attempt == DOWNLOAD_ATTEMPTS) break;
    client.sleep(pause_after_try(client, attempt, url));
    // The server could not be reached: the next try goes once the mirror
    // answers again, within the run's bound.
    if (error.code == ErrorCode::NoConnection && client.network_wait) {
      const NetworkWait::Outcome waited = client.network_wait->wait_for_mirror(client, base);
      if (waited == NetworkWait::Outcome::Cancelled) {
        kept.keep();
        return cancelled_error();
      }
      if (waited == NetworkWait::Outcome::Spent) break;
    }
  }
  // A file the network failed keeps what came of it for the next run.
  if (error.code == ErrorCode::NoConnection) kept.keep();
  return error;
}

}  // namespace kest
