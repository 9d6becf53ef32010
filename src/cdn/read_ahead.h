// Read-ahead of an update plan's files: while the run brings one file into the
// game folder, the next ones are already fetched into temporary files, a bounded
// number and size at a time, so that the requests and round trips of many files
// overlap instead of adding up. It never touches the game folder: the run takes
// each fetched file in plan order and puts it in place itself (download_file),
// and a fetch that failed is simply not there, so the run fetches that file
// itself as it always did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdn/content_client.h"
#include "cdn/download.h"

namespace kest {

struct ReadAheadLimits {
  // Files fetched ahead of the one the run is at, at most (and so the fetches
  // under way at once).
  std::size_t files = 32;
  // Bytes of fetched-ahead files not yet taken by the run, at most; a single
  // file larger than that is fetched when nothing else is.
  std::uint64_t bytes = 64ull * 1024 * 1024;
};

class ReadAhead {
 public:
  // `paths`: the plan's manifest paths in order; the run takes entry i for
  // paths[i]. An empty path is not fetched ahead (the run fetches that file
  // itself). `cancelled`, when given, is asked between chunks: once it answers
  // true, nothing more is fetched. `listed[i]`, when there, is the version the
  // publisher's list of files names for paths[i]: its length is then not asked
  // of the server.
  ReadAhead(ContentClient client, std::string base, std::vector<std::string> paths, ReadAheadLimits limits = {},
            std::function<bool()> cancelled = {}, std::vector<std::optional<FileVersion>> listed = {});
  // Stops the fetches under way at their next chunk, waits for them, and deletes
  // every temporary file that the run has not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The read-ahead fetch of entry `index`: waits for it to end, telling
  // `progress` about every 120 ms what has arrived, and gives the fetched file
  // (the caller's from then on) or the error that ended the fetch, which was the
  // file's first try. Nothing when no fetch began (the caller then fetches the
  // file itself). Entries are taken in order, each once; taking entry `index`
  // lets the read-ahead go on up to index + files − 1.
  std::optional<Result<FetchedFile>> take(std::size_t index, const FetchProgress& progress);

  // Bytes received so far of the entries after `index` that are fetched or
  // being fetched ahead and not yet taken.
  std::uint64_t received_after(std::size_t index) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace kest
