#include "cdn/download.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/saturating.h"
#include "common/scope_guard.h"
#include "core/game_paths.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/shared_read.h"

namespace kest {

namespace {

using platform::HttpMethod;
using platform::HttpRequest;

std::string shown(const std::filesystem::path& p) { return path_utf8(p); }

std::string cannot_create(const std::filesystem::path& p, const std::string& error) {
  return "Не удалось создать " + shown(p) + ": " + error;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

Status ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(cannot_create(folder, platform::error_text(ec)));
  return {};
}

std::string temp_base_name(const std::filesystem::path& destination) {
  const auto name = destination.filename();
  if (name.empty() || !is_valid_unicode_name(name)) return "download";
  return path_utf8(name);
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
  std::string text;
};

// Writes the rest of the body into the file through STREAM_CHUNK-sized chunks;
// `written` hears of every chunk that reached the file, and answering false
// stops the transfer (a broken-off body). A cancel request stops it before the
// next chunk is written.
std::optional<StreamError> stream_into(platform::HttpResponse& response, platform::OutputFile& file,
                                       const CancelToken& cancel, const std::function<bool(std::size_t)>& written) {
  std::optional<std::string> write_error;
  bool cancelled = false;
  bool stopped = false;
  auto body = response.read_each(STREAM_CHUNK, [&](const char* data, std::size_t size) {
    if (cancel.cancelled()) {
      cancelled = true;
      return false;
    }
    if (auto st = file.write_all(data, size); !st) {
      write_error = st.error();
      return false;
    }
    stopped = !written(size);
    return !stopped;
  });
  if (cancelled) return StreamError{false, true, std::string(CANCELLED)};
  if (write_error) return StreamError{true, false, *write_error};
  if (!body) return StreamError{false, false, body.error()};
  if (stopped) return StreamError{false, false, "остановлено"};
  return std::nullopt;
}

// The error of a failed stream as the caller words it; a cancel stays CANCELLED.
std::string stream_error_text(const StreamError& e, const char* writing, const char* broken) {
  if (e.cancelled) return e.text;
  return (e.writing ? writing : broken) + e.text;
}

Status fetch_range(const ContentClient& client, const std::string& url, std::uint64_t first, std::uint64_t last,
                   const std::filesystem::path& part, std::atomic<std::uint64_t>& counter,
                   const std::atomic<bool>& stop) {
  remove_quietly(part);
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  auto response = client.http->send(HttpRequest{
      HttpMethod::Get,
      url,
      {{"Range", "bytes=" + range}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}},
      {}});
  if (!response) return fail(response.error());
  auto& r = *response.value();
  const int status = r.status();
  if (!(status == 206 || (status == 200 && first == 0)))
    return fail("HTTP " + std::to_string(status) + " (range " + range + ")");
  auto file = platform::OutputFile::create(part);
  if (!file) return fail("часть " + shown(part) + ": " + file.error());
  std::uint64_t received = 0;
  if (auto e = stream_into(r, *file, client.cancel, [&](std::size_t size) {
        received += size;
        counter.fetch_add(size, std::memory_order_relaxed);
        return !stop.load(std::memory_order_relaxed);
      }))
    return fail(stream_error_text(*e, "запись range: ", "обрыв range: "));
  const std::uint64_t expected = last - first + 1;
  if (status == 206 && received != expected)
    return fail("range обрезан: " + std::to_string(received) + " из " + std::to_string(expected) + " (" + range +
                ")");
  file->close();
  return {};
}


// The four part files of one ranged try.
using PartPaths = std::array<std::filesystem::path, RANGE_PARTS>;

PartPaths plan_part_paths() {
  const std::string uuid = platform::random_uuid_hex();
  PartPaths parts;
  for (int i = 0; i < RANGE_PARTS; ++i) parts[static_cast<std::size_t>(i)] = part_path(uuid, i);
  return parts;
}

// What the range workers share. They hold it through a shared pointer, so
// nothing they touch can go away before they do.
struct RangeWork {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> stop{false};
  WorkerLatch latch;
  std::array<std::optional<std::string>, RANGE_PARTS> errors;
};

struct StartedWorkers {
  std::vector<std::thread> threads;
  std::optional<std::string> start_error;  // the system refused a thread
};

// One worker per part, each with a clone of the client. A refused thread ends
// the starting; the parts already started still run.
StartedWorkers start_range_workers(const ContentClient& client, const std::string& url, std::uint64_t length,
                                   const PartPaths& parts, const std::shared_ptr<RangeWork>& work) {
  StartedWorkers started;
  started.threads.reserve(RANGE_PARTS);
  for (int i = 0; i < RANGE_PARTS; ++i) {
    const auto [first, last] = range_of_part(length, i);
    try {
      std::function<void()> job = [client, url, first = first, last = last,
                                   part = parts[static_cast<std::size_t>(i)], work, i] {
        auto& slot = work->errors[static_cast<std::size_t>(i)];
        try {
          auto st = fetch_range(client, url, first, last, part, work->counter, work->stop);
          if (!st) slot = st.error();
        } catch (...) {
          slot = "поток загрузки упал";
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
// cancel wins over any failure it caused in the other parts.
std::optional<std::string> first_range_error(const RangeWork& work, const StartedWorkers& started) {
  for (const auto& e : work.errors)
    if (e && *e == CANCELLED) return e;
  for (const auto& e : work.errors)
    if (e) return e;
  return started.start_error;
}

// Joins the parts into `temp` in order and gives the byte count. Part 0
// becomes the file when it can be renamed, and the others are appended to it:
// a quarter less to copy. Each part is deleted once it is in.
Result<std::uint64_t> assemble_parts(const PartPaths& parts, const std::filesystem::path& temp) {
  std::uint64_t sum = 0;
  std::size_t first_copied = 0;
  auto out = [&]() -> Result<platform::OutputFile> {
    std::error_code ec;
    const auto head_size = std::filesystem::file_size(parts[0], ec);
    if (ec || !platform::rename_file(parts[0], temp)) return platform::OutputFile::create(temp);
    sum = head_size;
    first_copied = 1;
    return platform::OutputFile::open_end(temp);
  }();
  if (!out) return fail(cannot_create(temp, out.error()));
  for (std::size_t i = first_copied; i < parts.size(); ++i) {
    auto in = platform::SharedReadFile::open(parts[i]);
    if (!in) return fail("часть файла: " + in.error());
    auto n = out->append_from(*in, ASSEMBLY_CHUNK);
    if (!n) return fail("сборка файла: " + n.error());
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
  const auto folder = download_temp_folder();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code item_ec;
    if (!it->is_regular_file(item_ec) || item_ec) continue;
    if (!is_download_temporary(path_utf8(it->path().filename()))) continue;
    const auto written = it->last_write_time(item_ec);
    if (item_ec || now - written < STALE_TEMPORARY_AGE) continue;  // in use, or a clock gone back
    remove_quietly(it->path());
  }
}

Result<std::filesystem::path> temp_download_path(const std::filesystem::path& destination) {
  const auto folder = download_temp_folder();
  if (auto st = ensure_folder(folder); !st) return fail(st.error());
  const auto path = folder / u8path(temp_base_name(destination) + "_" + platform::random_uuid_hex() + ".kestpart");
  remove_quietly(path);
  return path;
}

std::pair<std::uint64_t, std::uint64_t> range_of_part(std::uint64_t length, int index) {
  const std::uint64_t part = length / RANGE_PARTS + (length % RANGE_PARTS ? 1 : 0);
  const std::uint64_t first = part * static_cast<std::uint64_t>(index);
  return {first, std::min(first + part - 1, length - 1)};
}

Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& destination) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
    std::filesystem::remove(destination, ec);
    if (ec) {
      remove_quietly(temporary);
      return fail("Не удалось заменить " + shown(destination) + ": " + platform::error_text(ec));
    }
  }
  // The final name appears only by a rename on its own volume: across volumes
  // (%TEMP% on C:, the game on D:) through a sibling next to the destination.
  if (auto moved = platform::move_file(temporary, destination); !moved) {
    remove_quietly(temporary);
    return fail("Не удалось записать " + shown(destination) + ": " + moved.error());
  }
  return {};
}

Result<std::uint64_t> download_ranged(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::uint64_t length,
                                      TransferGauge& gauge) {
  if (auto st = ensure_folder(download_temp_folder()); !st) return fail(st.error());
  const PartPaths parts = plan_part_paths();
  // Whatever happens below, no part file outlives this try.
  ScopeGuard remove_parts([&] {
    for (const auto& p : parts) remove_quietly(p);
  });

  auto work = std::make_shared<RangeWork>();
  StartedWorkers started = start_range_workers(client, url, length, parts, work);
  wait_for_range_workers(started, *work, length, gauge);
  if (auto error = first_range_error(*work, started)) return fail(*error);

  auto temp = temp_download_path(destination);
  if (!temp) return fail(temp.error());
  ScopeGuard remove_temp([&] { remove_quietly(*temp); });
  auto sum = assemble_parts(parts, *temp);
  if (!sum) return fail(sum.error());
  if (*sum != length) return fail(truncated_text(*sum, length));
  remove_temp.dismiss();  // replace_file takes care of it from here
  if (auto st = replace_file(*temp, destination); !st) return fail(st.error());
  return length;
}

Result<std::uint64_t> download_single(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                      TransferGauge& gauge) {
  auto temp = temp_download_path(destination);
  if (!temp) return fail(temp.error());
  auto response = client.http->send(HttpRequest{
      HttpMethod::Get,
      url,
      {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
      {}});
  if (!response) return fail(response.error());
  auto& r = *response.value();
  if (r.status() < 200 || r.status() > 299) return fail("HTTP " + platform::http_status_text(r.status()));
  const auto announced = r.content_length();
  const bool known = announced.has_value() || head.has_value();
  const std::uint64_t expected = announced ? *announced : head.value_or(0);

  auto file = platform::OutputFile::create(*temp);
  if (!file) return fail(cannot_create(*temp, file.error()));
  ScopeGuard remove_temp([&] { remove_quietly(*temp); });
  std::uint64_t received = 0;
  if (auto e = stream_into(r, *file, client.cancel, [&](std::size_t size) {
        received = add_saturating(received, size);
        return gauge.report(received, known, expected);
      })) {
    file->close();
    return fail(stream_error_text(*e, "ошибка записи: ", "обрыв загрузки: "));
  }
  file->flush();
  file->close();
  if (received == 0) return fail("пустой ответ сервера");
  if (known && expected != 0 && expected != received) return fail(truncated_text(received, expected));
  remove_temp.dismiss();  // replace_file takes care of it from here
  if (auto st = replace_file(*temp, destination); !st) return fail(st.error());
  return received;
}

Result<std::uint64_t> download_file(const ContentClient& client, const std::string& base,
                                    const std::filesystem::path& game_folder, const ManifestEntry& entry,
                                    const TransferCallback& progress, const FetchedSource& fetched) {
  auto destination = join_game_path(game_folder, entry.path);
  if (!destination) return fail(destination.error());
  const std::string url = file_url(base, entry.path);
  TransferGauge gauge(progress, client.now);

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

  std::string error;
  for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
    if (client.cancel.cancelled()) return fail(std::string(CANCELLED));
    auto result = [&]() -> Result<std::uint64_t> {
      const auto folder = destination->parent_path();
      if (auto st = ensure_folder(folder); !st) {
        if (first && *first) remove_quietly((*first)->temporary);
        first.reset();
        return fail(st.error());
      }
      if (first) {
        const Result<FetchedFile> got = std::move(*first);
        first.reset();
        if (!got) return fail(got.error());
        gauge.began_at(got->started);
        gauge.report(got->size, got->known, got->expected);
        if (auto st = replace_file(got->temporary, *destination); !st) return fail(st.error());
        return got->size;
      }
      const auto length = head_length(client, url);
      if (length && *length >= RANGED_MIN_SIZE) {
        auto ranged = download_ranged(client, url, *destination, *length, gauge);
        if (ranged || ranged.error() == CANCELLED) return ranged;
        // The ranged error is dropped: the same try goes on as one stream.
      }
      return download_single(client, url, *destination, length, gauge);
    }();
    if (result) return result;
    // Cancelled: no further try, and the destination stays as it was (a file
    // that was in place before this run is still the player's).
    if (result.error() == CANCELLED || client.cancel.cancelled()) return fail(std::string(CANCELLED));
    error = result.error();
    remove_quietly(*destination);
    if (attempt < DOWNLOAD_ATTEMPTS) client.sleep(RETRY_PAUSE_STEP * attempt);
  }
  return fail(error);
}

}  // namespace kest
