#include "cdn/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace kest {

namespace {

using Clock = TransferGauge::Clock;

// What a file of unknown length counts against the byte bound.
constexpr std::uint64_t UNKNOWN_LENGTH_CHARGE = 1024 * 1024;
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{120};

using platform::remove_quietly;

}  // namespace

struct ReadAhead::State {
  enum class Phase { Waiting, Running, Done, Failed, Passed };
  struct Job {
    Phase phase = Phase::Waiting;
    Clock::time_point started{};
    std::uint64_t received = 0;
    bool known = false;
    std::uint64_t expected = 0;
    std::uint64_t charge = 0;  // counted against the byte bound until taken or failed
    std::optional<FetchedFile> file;
    Error error;  // why the fetch failed
  };

  ContentClient client;
  std::string base;
  std::vector<std::string> paths;
  std::vector<std::optional<FileVersion>> listed;  // one per path
  ReadAheadLimits limits;
  std::function<bool()> cancelled;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Job> jobs;
  std::size_t next = 0;     // the first entry no worker has claimed
  std::size_t at = 0;       // the entry the run is at
  std::size_t gate = 0;     // the first entry not yet past the byte bound
  std::uint64_t charged = 0;
  bool stop = false;

  bool stopping() const { return stop || (cancelled && cancelled()); }

  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= jobs.size() || next < at + limits.files; });
        if (stop || next >= jobs.size()) return;
        i = next++;
        jobs[i].phase = Phase::Running;
        jobs[i].started = client.now ? client.now() : Clock::now();
      }
      fetch(i);
    }
  }

  void fetch(std::size_t i) {
    // A path listed twice is fetched ahead once: its kept bytes have one name.
    if (paths[i].empty() || std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), paths[i]) !=
                                paths.begin() + static_cast<std::ptrdiff_t>(i))
      return pass(i);
    // By its digest address when the list names the file's digest, as the
    // run's own try asks for it.
    const std::string url = file_url(base, paths[i], listed[i] ? listed[i]->sha256 : std::string());
    std::optional<FileVersion> version = listed[i];
    // A server out of reach tells nothing of the version: the fetch fails as
    // the file's try, and what an earlier run kept of the file stays.
    std::optional<Error> unreachable;
    if (!version && !stopping()) {
      auto asked = ask_version(client, url);
      if (asked) version = *asked;
      else if (asked.code() == ErrorCode::NoConnection) unreachable = asked.failure();
    }
    const auto length = version ? std::optional<std::uint64_t>(version->length) : std::nullopt;
    const std::uint64_t charge = length ? *length : UNKNOWN_LENGTH_CHARGE;
    {
      // Entries pass the byte bound in order; the one the run waits for always
      // passes, and so does any entry when nothing else is held.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] {
        return stop || (gate == i && (i == at || charged == 0 || charged + charge <= limits.bytes));
      });
      if (stop) return finish(i, lock, fail(std::string("остановлено")));
      charged += charge;
      jobs[i].charge = charge;
      gate = i + 1;
    }
    changed.notify_all();

    Result<FetchedFile> fetched = fail(std::string("остановлено"));
    auto target = unreachable ? Result<std::filesystem::path>(*unreachable)
                              : temp_download_path(u8path(paths[i]).filename());
    if (!target) fetched = target.failure();
    if (target && !stopping()) {
      TransferGauge gauge(
          [&](const TransferProgress& p) {
            std::lock_guard lock(mutex);
            jobs[i].received = p.received;
            jobs[i].known = p.known;
            jobs[i].expected = p.expected;
          },
          client.now);
      gauge.stop_when([this] { return stopping(); });
      // One try of a download, as download_file makes it, into a temporary file.
      // What a stopped or failed fetch received of a version a request can name
      // stays under the name the run's own try, or the next run, looks for.
      KeptBytes kept(paths[i]);
      kept.adopt(version);
      const bool resumed = kept.holds_bytes();
      Result<std::uint64_t> got = fetch_keeping(client, url, *target, version, gauge, kept, {});
      if (!got) kept.keep();
      if (got) {
        std::lock_guard lock(mutex);
        fetched = FetchedFile{*target, *got, jobs[i].known, jobs[i].expected, jobs[i].started, resumed};
      } else {
        remove_quietly(*target);
        fetched = got.failure();
      }
    }
    std::unique_lock lock(mutex);
    finish(i, lock, std::move(fetched));
  }

  // Entry i is not fetched ahead: it passes the byte bound in its turn, charging
  // nothing, and the run fetches the file itself.
  void pass(std::size_t i) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stop || gate >= i; });
      gate = std::max(gate, i + 1);
      jobs[i].phase = Phase::Passed;
    }
    changed.notify_all();
  }

  // Ends entry i's fetch with its file, or as failed; the lock is held.
  void finish(std::size_t i, std::unique_lock<std::mutex>& lock, Result<FetchedFile> file) {
    Job& job = jobs[i];
    gate = std::max(gate, i + 1);
    if (file && !stop) {
      job.file = std::move(file.value());
      job.phase = Phase::Done;
    } else {
      if (file) remove_quietly(file->temporary);
      job.error = file ? fail("остановлено") : file.failure();
      charged -= std::min(charged, job.charge);
      job.charge = 0;
      job.phase = Phase::Failed;
    }
    lock.unlock();
    changed.notify_all();
  }
};

ReadAhead::ReadAhead(ContentClient client, std::string base, std::vector<std::string> paths, ReadAheadLimits limits,
                     std::function<bool()> cancelled, std::vector<std::optional<FileVersion>> listed)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.client = std::move(client);
  // A fetch ahead is one try into the temporary folder. The run's own try of
  // the file (download_file) places it, through the destination's opened
  // folder where the run has one, and waits for the network when the fetch
  // could not reach the server; so the fetches ahead neither place anything
  // through the game folder nor tell the run of a wait from their threads.
  s.client.destination_folder = {};
  s.client.network_waiting = {};
  s.base = std::move(base);
  s.paths = std::move(paths);
  s.listed = std::move(listed);
  s.listed.resize(s.paths.size());
  s.limits = limits;
  s.limits.files = std::max<std::size_t>(s.limits.files, 1);
  s.cancelled = std::move(cancelled);
  s.jobs.resize(s.paths.size());
  const std::size_t count = std::min(s.limits.files, s.paths.size());
  for (std::size_t t = 0; t < count; ++t) {
    try {
      workers_.emplace_back([state = state_] { state->work(); });
    } catch (const std::system_error&) {
      break;  // fewer fetches at once; with none, the run fetches every file itself
    }
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
  for (auto& w : workers_) w.join();
  for (auto& job : state_->jobs)
    if (job.file) remove_quietly(job.file->temporary);
}

std::uint64_t ReadAhead::received_after(std::size_t index) const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  std::uint64_t sum = 0;
  for (std::size_t j = index + 1; j < s.jobs.size(); ++j) {
    const State::Job& job = s.jobs[j];
    if (job.phase == State::Phase::Running) sum += job.received;
    else if (job.phase == State::Phase::Done && job.file) sum += job.file->size;
  }
  return sum;
}

std::optional<Result<FetchedFile>> ReadAhead::take(std::size_t index, const FetchProgress& progress) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (index >= s.jobs.size()) return std::nullopt;
  s.at = std::max(s.at, index);
  State::Job& job = s.jobs[index];
  if (job.phase == State::Phase::Waiting && !workers_.empty()) {
    // Every earlier entry has been taken, so a worker is free for this one now.
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.stop || job.phase != State::Phase::Waiting; });
  }
  if (job.phase == State::Phase::Waiting) {
    // No worker to fetch it: the run fetches it itself, and no worker will.
    job.phase = State::Phase::Passed;
    if (s.next <= index) s.next = index + 1;
    s.gate = std::max(s.gate, index + 1);
    lock.unlock();
    s.changed.notify_all();
    return std::nullopt;
  }
  s.changed.notify_all();  // the window moved on
  while (job.phase == State::Phase::Running) {
    if (progress && job.received > 0) {
      const auto started = job.started;
      const auto received = job.received;
      const bool known = job.known;
      const auto expected = job.expected;
      lock.unlock();
      progress(started, received, known, expected);
      lock.lock();
    }
    if (job.phase != State::Phase::Running) break;
    s.changed.wait_for(lock, PROGRESS_INTERVAL);
  }
  std::optional<Result<FetchedFile>> outcome;
  if (job.file) {
    outcome.emplace(std::move(*job.file));
  } else if (job.phase == State::Phase::Failed) {
    outcome.emplace(job.error);
  }
  job.file.reset();
  s.charged -= std::min(s.charged, job.charge);
  job.charge = 0;
  job.phase = State::Phase::Passed;
  lock.unlock();
  s.changed.notify_all();
  return outcome;
}

}  // namespace kest
