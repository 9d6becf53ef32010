#include "cdn/download.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/saturating.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/shared_read.h"
#include "update/game_paths.h"

namespace kest {

namespace {

using platform::HttpMethod;
using platform::HttpRequest;

constexpr double MIB = 1048576.0;

std::string fixed1(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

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

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

std::string temp_base_name(const std::filesystem::path& destination) {
  try {
    const std::string name = path_utf8(destination.filename());
    if (!name.empty() && valid_utf8(name)) return name;
  } catch (const std::exception&) {
  }
  return "download";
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

// Why streaming a body into a file stopped: the file refused bytes (`writing`)
// or the body broke off.
struct StreamError {
  bool writing = false;
  std::string text;
};

// Writes the rest of the body into the file through STREAM_CHUNK-sized chunks;
// `written` hears of every chunk that reached the file.
std::optional<StreamError> stream_into(platform::HttpResponse& response, platform::OutputFile& file,
                                       const std::function<void(std::size_t)>& written) {
  std::optional<std::string> write_error;
  auto body = response.read_each(STREAM_CHUNK, [&](const char* data, std::size_t size) {
    if (auto st = file.write_all(data, size); !st) {
      write_error = st.error();
      return false;
    }
    written(size);
    return true;
  });
  if (write_error) return StreamError{true, *write_error};
  if (!body) return StreamError{false, body.error()};
  return std::nullopt;
}

Status fetch_range(const ContentClient& client, const std::string& url, std::uint64_t first, std::uint64_t last,
                   const std::filesystem::path& part, std::atomic<std::uint64_t>& counter) {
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
  if (auto e = stream_into(r, *file, [&](std::size_t size) {
        received += size;
        counter.fetch_add(size, std::memory_order_relaxed);
      }))
    return fail((e->writing ? "запись range: " : "обрыв range: ") + e->text);
  const std::uint64_t expected = last - first + 1;
  if (status == 206 && received != expected)
    return fail("range обрезан: " + std::to_string(received) + " из " + std::to_string(expected) + " (" + range +
                ")");
  file->close();
  return {};
}

}  // namespace

DownloadMeter::DownloadMeter(ProgressSender channel_, std::function<Clock::time_point()> now)
    : channel(std::move(channel_)), now_(std::move(now)) {
  last_report = file_started = now_();
}

void DownloadMeter::begin_file(std::string manifest_path) {
  path = std::move(manifest_path);
  last_report = file_started = now_();
}

void DownloadMeter::report(std::uint64_t received, bool known, std::uint64_t expected) {
  const auto now = now_();
  if (now - last_report < REPORT_INTERVAL && known && received < expected) return;
  last_report = now;
  const double seconds = std::chrono::duration<double>(now - file_started).count();
  const double speed = static_cast<double>(received) / std::max(seconds, 0.05) / MIB;
  const bool with_total = known && expected != 0;
  const double fraction =
      with_total ? std::min(static_cast<double>(received) / static_cast<double>(expected), 1.0) : 0.0;
  record.bytes_done = add_saturating(bytes_before, received);
  const std::uint64_t total = std::max<std::uint64_t>(files_total, 1);
  const double percent = (static_cast<double>(files_done) + fraction) / static_cast<double>(total) * 100.0;
  record.percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 99.0));
  const std::string head =
      "Загрузка (" + std::to_string(add_saturating(files_done, 1)) + "/" + std::to_string(files_total) + "): " + path;
  if (with_total) {
    record.status = head + " · " + fixed1(static_cast<double>(received) / MIB) + "/" +
                    fixed1(static_cast<double>(expected) / MIB) + " МБ · " + fixed1(speed) + " МБ/с";
  } else {
    record.status = head + " · " + fixed1(static_cast<double>(received) / MIB) + " МБ · " + fixed1(speed) + " МБ/с";
  }
  channel.send(record);
}

std::filesystem::path download_temp_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // No usable temporary folder: relative to the working folder, so the error
  // surfaces when the folder is created.
  if (ec) base = std::filesystem::path(".");
  return base / "KestLauncher";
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
  std::filesystem::rename(temporary, destination, ec);
  if (!ec) return {};
  std::filesystem::copy_file(temporary, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    remove_quietly(temporary);
    remove_quietly(destination);  // a partial copy must not stay under the final name
    return fail("Не удалось записать " + shown(destination) + ": " + platform::error_text(ec));
  }
  remove_quietly(temporary);
  return {};
}

Result<std::uint64_t> download_ranged(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::uint64_t length,
                                      DownloadMeter& meter) {
  if (auto st = ensure_folder(download_temp_folder()); !st) return fail(st.error());
  const std::string uuid = platform::random_uuid_hex();
  std::array<std::filesystem::path, RANGE_PARTS> parts;
  for (int i = 0; i < RANGE_PARTS; ++i) parts[static_cast<std::size_t>(i)] = part_path(uuid, i);
  auto remove_parts = [&] {
    for (const auto& p : parts) remove_quietly(p);
  };

  // Workers hold the state through a shared pointer so that nothing they touch
  // can go away before they do.
  struct Shared {
    std::atomic<std::uint64_t> counter{0};
    WorkerLatch latch;
    std::array<std::optional<std::string>, RANGE_PARTS> errors;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> workers;
  workers.reserve(RANGE_PARTS);
  std::optional<std::string> start_error;
  for (int i = 0; i < RANGE_PARTS; ++i) {
    const auto [first, last] = range_of_part(length, i);
    try {
      std::function<void()> work = [client, url, first = first, last = last,
                                    part = parts[static_cast<std::size_t>(i)], shared, i] {
        auto& slot = shared->errors[static_cast<std::size_t>(i)];
        try {
          auto st = fetch_range(client, url, first, last, part, shared->counter);
          if (!st) slot = st.error();
        } catch (...) {
          slot = "поток загрузки упал";
        }
        shared->latch.done();
      };
      workers.push_back(client.start_thread ? client.start_thread(std::move(work)) : std::thread(std::move(work)));
    } catch (const std::exception& e) {
      // The system refused a thread: the ranged phase fails and the try goes on
      // as one stream.
      start_error = std::string("поток загрузки не запущен: ") + e.what();
      break;
    }
  }
  const int started = static_cast<int>(workers.size());
  while (!shared->latch.all(started)) {
    meter.report(shared->counter.load(std::memory_order_relaxed), true, length);
    if (shared->latch.wait_for(started, RANGED_POLL)) break;
  }
  for (auto& w : workers) w.join();
  meter.report(shared->counter.load(std::memory_order_relaxed), true, length);

  std::optional<std::string> first_error;
  for (const auto& e : shared->errors)
    if (e && !first_error) first_error = e;
  if (!first_error) first_error = start_error;
  if (first_error) {
    remove_parts();
    return fail(*first_error);
  }

  auto temp = temp_download_path(destination);
  if (!temp) {
    remove_parts();
    return fail(temp.error());
  }
  std::uint64_t sum = 0;
  {
    // The first part becomes the assembled file when it can be renamed, and the
    // others are appended to it: a quarter less to copy.
    std::size_t first_copied = 0;
    auto out = [&]() -> Result<platform::OutputFile> {
      std::error_code ec;
      const auto head_size = std::filesystem::file_size(parts[0], ec);
      if (!ec) std::filesystem::rename(parts[0], *temp, ec);
      if (ec) return platform::OutputFile::create(*temp);
      sum = head_size;
      first_copied = 1;
      return platform::OutputFile::open_end(*temp);
    }();
    if (!out) {
      remove_parts();
      remove_quietly(*temp);
      return fail(cannot_create(*temp, out.error()));
    }
    for (std::size_t i = first_copied; i < parts.size(); ++i) {
      const auto& part = parts[i];
      auto in = platform::SharedReadFile::open(part);
      Status copied;
      if (!in) {
        copied = fail("часть файла: " + in.error());
      } else if (auto n = out->append_from(*in, ASSEMBLY_CHUNK); !n) {
        copied = fail("сборка файла: " + n.error());
      } else {
        sum = add_saturating(sum, n.value());
      }
      if (!copied) {
        out->close();
        remove_parts();
        remove_quietly(*temp);
        return fail(copied.error());
      }
      remove_quietly(part);
    }
    out->flush();
  }
  if (sum != length) {
    remove_quietly(*temp);
    return fail("файл обрезан: получено " + std::to_string(sum) + " из " + std::to_string(length) + " байт");
  }
  if (auto st = replace_file(*temp, destination); !st) return fail(st.error());
  return length;
}

Result<std::uint64_t> download_single(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                      DownloadMeter& meter) {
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
  std::uint64_t received = 0;
  if (auto e = stream_into(r, *file, [&](std::size_t size) {
        received = add_saturating(received, size);
        meter.report(received, known, expected);
      })) {
    file->close();
    remove_quietly(*temp);
    return fail((e->writing ? "ошибка записи: " : "обрыв загрузки: ") + e->text);
  }
  file->flush();
  file->close();
  if (received == 0) {
    remove_quietly(*temp);
    return fail("пустой ответ сервера");
  }
  if (known && expected != 0 && expected != received) {
    remove_quietly(*temp);
    return fail("файл обрезан: получено " + std::to_string(received) + " из " + std::to_string(expected) + " байт");
  }
  if (auto st = replace_file(*temp, destination); !st) return fail(st.error());
  return received;
}

Result<std::uint64_t> download_file(const ContentClient& client, const std::string& base,
                                    const std::filesystem::path& game_folder, const ManifestEntry& entry,
                                    DownloadMeter& meter) {
  auto destination = join_game_path(game_folder, entry.path);
  if (!destination) return fail(destination.error());
  const std::string url = file_url(base, entry.path);
  meter.begin_file(entry.path);

  std::string error;
  for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
    auto result = [&]() -> Result<std::uint64_t> {
      const auto folder = destination->parent_path();
      if (auto st = ensure_folder(folder); !st) return fail(st.error());
      const auto length = head_length(client, url);
      if (length && *length >= RANGED_MIN_SIZE) {
        auto ranged = download_ranged(client, url, *destination, *length, meter);
        if (ranged) return ranged;
        // The ranged error is dropped: the same try goes on as one stream.
      }
      return download_single(client, url, *destination, length, meter);
    }();
    if (result) return result;
    error = result.error();
    remove_quietly(*destination);
    if (attempt < DOWNLOAD_ATTEMPTS) client.sleep(RETRY_PAUSE_STEP * attempt);
  }
  return fail(error);
}

}  // namespace kest
