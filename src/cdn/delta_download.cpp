#include "cdn/delta_download.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cdn/block_index.h"
#include "cdn/byteranges.h"
#include "cdn/delta.h"
#include "cdn/file_version.h"
#include "common/hex.h"
#include "common/saturating.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/md5.h"
#include "platform/output_file.h"

namespace kest {

namespace {

using platform::HttpMethod;
using platform::HttpRequest;

constexpr std::size_t kCopyChunk = 1024 * 1024;

using platform::remove_quietly;

// Reads a whole body of at most `limit` bytes: `too_long` is the error of a
// longer one, `broken` leads the error of one that broke off.
Result<std::string> read_bounded(platform::HttpResponse& r, std::uint64_t limit, const std::string& too_long,
                                 const std::string& broken) {
  bool longer = false;
  auto body = r.read_at_most(limit, longer);
  if (!body) return fail(broken + body.error(), body.code());
  if (longer) return fail(too_long);
  return body;
}

// The index, or nothing when the server has none (404). At most `limit` bytes
// are received.
Result<std::optional<std::string>> fetch_index(const ContentClient& client, const std::string& url,
                                               std::uint64_t limit) {
  auto response = client.http->send(
      HttpRequest{HttpMethod::Get, url, {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}}, {}});
  if (!response) return fail("дельта: индекс: " + response.error(), response.code());
  auto& r = **response;
  if (r.status() == 404) return std::optional<std::string>{};
  if (r.status() < 200 || r.status() > 299) return fail("дельта: индекс: HTTP " + platform::http_status_text(r.status()));
  if (auto announced = r.content_length(); announced && *announced > limit)
    return fail("дельта: индекс больше возможного (" + std::to_string(*announced) + " байт)");
  auto body = read_bounded(r, limit, "дельта: индекс больше возможного", "дельта: индекс: ");
  if (!body) return body.failure();
  return std::optional<std::string>(std::move(*body));
}

struct Piece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The missing runs of the plan cut into pieces of at most DELTA_PIECE bytes.
std::vector<Piece> pieces_of(const DeltaPlan& plan) {
  std::vector<Piece> out;
  for (const DeltaStep& s : plan.steps) {
    if (s.kind != DeltaStep::Kind::Fetch) continue;
    for (std::uint64_t at = 0; at < s.length; at += DELTA_PIECE)
      out.push_back(Piece{s.offset + at, std::min(DELTA_PIECE, s.length - at)});
  }
  return out;
}

// The Content-Range of a 206 answer names exactly what was asked.
bool content_range_is(const std::optional<std::string>& value, std::uint64_t first, std::uint64_t last,
                      std::uint64_t total) {
  const auto range = value ? parse_content_range(*value) : std::nullopt;
  return range && *range == ContentRange{first, last, total};
}

Status fetch_piece(const ContentClient& client, const std::string& url, std::uint64_t total, const Piece& piece,
                   std::string& out) {
  const std::uint64_t last = piece.offset + piece.length - 1;
  const std::string range = std::to_string(piece.offset) + "-" + std::to_string(last);
  auto response = client.http->send(HttpRequest{
      HttpMethod::Get,
      url,
      {{"Range", "bytes=" + range}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}},
      {}});
  if (!response) return fail("дельта: " + response.error(), response.code());
  auto& r = **response;
  // A server that ignores Range answers 200 with the whole file: nothing of it
  // is read.
  if (r.status() != 206) return fail("дельта: HTTP " + std::to_string(r.status()) + " (range " + range + ")");
  if (!content_range_is(r.header("Content-Range"), piece.offset, last, total))
    return fail("дельта: другой Content-Range (range " + range + ")");
  out.clear();
  out.reserve(static_cast<std::size_t>(piece.length));
  auto read = r.read_each(256 * 1024, [&](const char* data, std::size_t size) {
    if (out.size() + size > piece.length) return false;
    out.append(data, size);
    return true;
  });
  if (!read) return fail("дельта: обрыв range: " + read.error(), read.code());
  if (out.size() != piece.length)
    return fail("дельта: range обрезан: " + std::to_string(out.size()) + " из " + std::to_string(piece.length) +
                " (" + range + ")");
  return {};
}

// Several pieces in one request. Nothing when the server refused such a request:
// 416 (many caches and CDN edges), or 200 with the whole file, of which nothing
// is read (the connection goes with the response).
Result<std::optional<std::vector<std::string>>> fetch_batch(const ContentClient& client, const std::string& url,
                                                            std::uint64_t total, const std::vector<Piece>& pieces) {
  std::vector<ByteRange> ranges;
  std::uint64_t bytes = 0;
  for (const Piece& p : pieces) {
    ranges.push_back(ByteRange{p.offset, p.offset + p.length - 1});
    bytes += p.length;
  }
  const std::string header = range_header(ranges);
  auto response = client.http->send(HttpRequest{
      HttpMethod::Get, url, {{"Range", header}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}}, {}});
  if (!response) return fail("дельта: " + response.error(), response.code());
  auto& r = **response;
  if (r.status() == 200 || r.status() == 416) return std::optional<std::vector<std::string>>{};
  const std::string what = "range " + header.substr(6);
  if (r.status() != 206) return fail("дельта: HTTP " + std::to_string(r.status()) + " (" + what + ")");
  // Each part's own headers take well under 512 bytes.
  const std::uint64_t limit = bytes + 512 * pieces.size() + 4096;
  const auto type = r.header("Content-Type");
  if (const auto boundary = type ? byteranges_boundary(*type) : std::nullopt) {
    auto body = read_bounded(r, limit, "дельта: ответ больше ожидаемого (" + what + ")", "дельта: обрыв range: ");
    if (!body) return body.failure();
    auto parts = split_byteranges(*body, *boundary, total, ranges);
    if (!parts) return fail("дельта: " + parts.error());
    return std::optional<std::vector<std::string>>(std::move(*parts));
  }
  // One part: the server joined the ranges into one that holds them all.
  const auto joined = r.header("Content-Range");
  const auto range = joined ? parse_content_range(*joined) : std::nullopt;
  if (!range || range->total != total || range->first > ranges.front().first || range->last < ranges.back().last ||
      range->last - range->first + 1 > limit)
    return fail("дельта: другой Content-Range (" + what + ")");
  auto body = read_bounded(r, limit, "дельта: ответ больше ожидаемого (" + what + ")", "дельта: обрыв range: ");
  if (!body) return body.failure();
  if (body->size() != range->last - range->first + 1) return fail("дельта: range обрезан (" + what + ")");
  std::vector<std::string> out;
  for (const ByteRange& want : ranges) out.push_back(body->substr(want.first - range->first, want.size()));
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Pieces fetched by workers, handed to the assembly in file order, with the
// bytes held at once bounded. Workers take consecutive pieces in batches, as
// many as spread the pieces over all streams, DELTA_RANGES_PER_REQUEST at most:
// the first batch of several finds out whether the server answers such requests
// (the other workers wait for the answer); if it does not, every later batch is
// one piece, and at most DELTA_SINGLE_STREAMS of them are in flight at once.
class PieceQueue {
 public:
  // `several`: what is known of the server (see ContentClient::several_ranges).
  PieceQueue(std::vector<Piece> pieces, RangeSupport several, std::size_t streams)
      : pieces_(std::move(pieces)),
        data_(pieces_.size()),
        ready_(pieces_.size()),
        per_request_(std::clamp<std::size_t>((pieces_.size() + streams - 1) / std::max<std::size_t>(streams, 1), 1,
                                             DELTA_RANGES_PER_REQUEST)),
        mode_(several == RangeSupport::Several      ? Mode::Several
              : several == RangeSupport::SingleOnly ? Mode::Single
                                                    : Mode::Unknown) {}

  struct Batch {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool probe = false;  // the first batch of several: its answer decides for the others
  };

  std::size_t size() const { return pieces_.size(); }
  const Piece& piece(std::size_t i) const { return pieces_[i]; }

  // The next batch for a worker, once its bytes fit the budget; nothing when all
  // are taken or the download stopped.
  std::optional<Batch> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_ || next_ >= pieces_.size()) return std::nullopt;
      if ((mode_ == Mode::Unknown && probing_) || (mode_ == Mode::Single && in_flight_ >= DELTA_SINGLE_STREAMS)) {
        cv_.wait(lock);
        continue;
      }
      // Pieces go out in file order, so when the budget is full the assembly
      // holds every piece before the next one and frees the budget as it writes.
      const std::size_t most = mode_ == Mode::Single ? 1 : per_request_;
      Batch b{next_, next_ + 1, false};
      std::uint64_t bytes = pieces_[next_].length;
      while (b.end < pieces_.size() && b.end - b.begin < most && bytes + pieces_[b.end].length <= DELTA_PIECE)
        bytes += pieces_[b.end++].length;
      if (held_ == 0 || held_ + bytes <= DELTA_BUFFERED) {
        next_ = b.end;
        held_ += bytes;
        ++in_flight_;
        if (mode_ == Mode::Unknown && b.end - b.begin > 1) b.probe = probing_ = true;
        return b;
      }
      cv_.wait(lock);
    }
  }

  // What the probe found: whether the server answers requests for several
  // ranges. A refusal of any later batch turns the rest into single pieces too.
  void decide(bool several) {
    {
      std::lock_guard lock(mutex_);
      if (!several || mode_ == Mode::Unknown) mode_ = several ? Mode::Several : Mode::Single;
      probing_ = false;
    }
    cv_.notify_all();
  }

  // A worker is done with the batch it took (delivered or failed).
  void finished() {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    cv_.notify_all();
  }

  void deliver(std::size_t i, std::string bytes) {
    {
      std::lock_guard lock(mutex_);
      data_[i] = std::move(bytes);
      ready_[i] = true;
    }
    cv_.notify_all();
  }

  void stop(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        stopped_ = true;
        error_ = std::move(error);
      }
    }
    cv_.notify_all();
  }

  // Waits for piece i; its bytes, or the error that stopped the download.
  Result<std::string> wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_[i] || stopped_; });
    if (!ready_[i]) return error_;
    std::string out = std::move(data_[i]);
    data_[i] = std::string();
    return out;
  }

  // The assembly wrote piece i: its bytes leave the budget.
  void release(std::size_t i) {
    {
      std::lock_guard lock(mutex_);
      held_ -= pieces_[i].length;
    }
    cv_.notify_all();
  }

 private:
  enum class Mode { Unknown, Several, Single };

  std::vector<Piece> pieces_;
  std::vector<std::string> data_;
  std::vector<bool> ready_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  std::uint64_t held_ = 0;
  std::size_t in_flight_ = 0;  // batches taken and not yet finished
  std::size_t per_request_;
  Mode mode_;
  bool probing_ = false;
  bool stopped_ = false;
  Error error_;
};

// A worker: takes batches until none are left, fetches them and delivers the
// pieces; the first failure stops the whole download.
void fetch_pieces(const ContentClient& client, const std::string& url, std::uint64_t total, PieceQueue& queue) {
  while (auto b = queue.take()) {
    struct Finished {
      PieceQueue& queue;
      ~Finished() { queue.finished(); }
    } finished{queue};
    std::vector<Piece> pieces;
    for (std::size_t i = b->begin; i < b->end; ++i) pieces.push_back(queue.piece(i));
    if (pieces.size() > 1) {
      auto several = fetch_batch(client, url, total, pieces);
      if (!several) {
        queue.stop(several.failure());
        return;
      }
      // The probe's answer decides for the others; a refusal later on (another
      // edge of the same mirror) turns the rest into single pieces as well.
      if (b->probe || !*several) {
        queue.decide(several->has_value());
        if (client.several_ranges)
          client.several_ranges->learn(url, several->has_value() ? RangeSupport::Several : RangeSupport::SingleOnly);
      }
      if (*several) {
        for (std::size_t i = b->begin; i < b->end; ++i) queue.deliver(i, std::move((**several)[i - b->begin]));
        continue;
      }
      // Not answered: this batch's pieces come one by one.
    }
    for (std::size_t i = b->begin; i < b->end; ++i) {
      std::string bytes;
      if (auto st = fetch_piece(client, url, total, queue.piece(i), bytes); !st) {
        queue.stop(st.failure());
        return;
      }
      queue.deliver(i, std::move(bytes));
    }
  }
}

unsigned scan_threads(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

Status assemble(const ContentClient& client, const DeltaRequest& request, const DeltaPlan& plan,
                const ByteSource& local, DeltaStats& stats) {
  auto file = platform::OutputFile::create(request.temporary);
  if (!file) return fail("дельта: " + file.error());

  auto pieces = pieces_of(plan);
  const std::size_t wanted = std::min<std::size_t>(DELTA_STREAMS, pieces.size());
  const RangeSupport known =
      client.several_ranges ? client.several_ranges->of(request.file_url) : RangeSupport::Unknown;
  auto queue = std::make_shared<PieceQueue>(std::move(pieces), known, wanted);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < wanted; ++w) {
    std::function<void()> work = [queue, client, url = request.file_url, total = request.length] {
      try {
        fetch_pieces(client, url, total, *queue);
      } catch (const std::exception& e) {
        queue->stop(fail(std::string("дельта: ") + e.what()));
      }
    };
    try {
      workers.push_back(client.start_thread ? client.start_thread(std::move(work)) : std::thread(std::move(work)));
    } catch (const std::exception&) {
      break;  // fewer streams; with none at all the fetch below fails
    }
  }
  struct JoinAll {
    std::shared_ptr<PieceQueue> queue;
    std::vector<std::thread>& workers;
    ~JoinAll() {
      queue->stop(fail("дельта: прервано"));
      for (auto& w : workers) w.join();
    }
  } join_all{queue, workers};
  if (workers.empty() && queue->size() > 0) return fail("дельта: поток загрузки не запущен");

  platform::Md5 md5;
  std::uint64_t assembled = 0;
  const auto wrote = [&](const char* data, std::size_t size) -> Status {
    if (auto st = file->write_all(data, size); !st) return fail("дельта: ошибка записи: " + st.error());
    md5.update(data, size);
    assembled = add_saturating(assembled, size);
    if (request.progress) request.progress(assembled);
    return {};
  };
  std::vector<char> buffer(kCopyChunk);
  std::size_t next_piece = 0;
  for (const DeltaStep& step : plan.steps) {
    if (step.kind == DeltaStep::Kind::Copy) {
      for (std::uint64_t at = 0; at < step.length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), step.length - at));
        if (auto st = local.read_at(step.source + at, buffer.data(), n); !st) return fail("дельта: " + st.error());
        if (auto st = wrote(buffer.data(), n); !st) return st;
        at += n;
      }
      stats.copied_bytes += step.length;
      continue;
    }
    for (std::uint64_t at = 0; at < step.length; ++next_piece) {
      auto bytes = queue->wait(next_piece);
      if (!bytes) return bytes.failure();
      if (auto st = wrote(bytes->data(), bytes->size()); !st) return st;
      queue->release(next_piece);
      at += bytes->size();
      stats.fetched_bytes += bytes->size();
    }
  }
  file->flush();
  file->close();
  auto digest = md5.finish();
  if (!digest) return fail("дельта: " + digest.error());
  if (hex_lower(*digest) != request.md5) return fail("дельта: MD5 собранного файла не совпал");
  return {};
}

}  // namespace

Status download_delta(const ContentClient& client, const DeltaRequest& request, DeltaStats* stats_out) {
  DeltaStats stats;
  auto result = [&]() -> Status {
    auto index_bytes = fetch_index(client, request.index_url, max_block_index_size(request.length));
    if (!index_bytes) return index_bytes.failure();
    if (!*index_bytes) return fail("дельта: на сервере нет индекса блоков");
    stats.index_found = true;
    stats.index_bytes = (*index_bytes)->size();
    if (request.check_index) {
      if (auto st = request.check_index(**index_bytes); !st) return st;
    }
    auto index = parse_block_index(**index_bytes);
    if (!index) return fail(index.error());
    if (index->file_length != request.length)
      return fail("индекс блоков: для файла длиной " + std::to_string(index->file_length) + " байт, а не " +
                  std::to_string(request.length));
    index_bytes->reset();

    auto local = open_file_source(request.local);
    if (!local) return fail("дельта: " + local.error());
    auto plan = plan_delta(*index, **local, scan_threads(request.scan_threads));
    if (!plan) return fail(plan.error());
    if (plan->copy_bytes < request.length / DELTA_MIN_SHARE)
      return fail("дельта: общих блоков слишком мало (" + std::to_string(plan->copy_bytes) + " из " +
                  std::to_string(request.length) + " байт)");
    stats.fetched_runs = pieces_of(*plan).size();
    return assemble(client, request, *plan, **local, stats);
  }();
  if (!result) remove_quietly(request.temporary);
  if (stats_out) *stats_out = stats;
  return result;
}

}  // namespace kest
