// Bringing one manifest file from the content server into the game folder: a
// temporary file first, moved into place only when complete and size-checked.
// Large files come as four byte ranges fetched at once; everything else, and
// every large file whose ranged fetch fails, as one stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cdn/content_client.h"
#include "cdn/file_version.h"
#include "common/result.h"
#include "core/manifest.h"

namespace kest {

inline constexpr std::uint64_t RANGED_MIN_SIZE = 2ull * 1024 * 1024;
inline constexpr int RANGE_PARTS = 4;
inline constexpr std::size_t STREAM_CHUNK = 256 * 1024;
inline constexpr std::size_t ASSEMBLY_CHUNK = 8 * 1024;
inline constexpr std::chrono::milliseconds RANGED_POLL{120};

// How far the current file has come.
struct TransferProgress {
  std::uint64_t received = 0;  // bytes of the current try
  bool known = false;          // whether the total is known
  std::uint64_t expected = 0;  // the expected total (0 when not known)
  double speed = 0;            // MiB/s since the file's first try began
};

using TransferCallback = std::function<void(const TransferProgress&)>;

// Turns the byte counts of one file's tries into TransferProgress reports. The
// speed counts from the gauge's creation, the start of the file's first try; it
// is not reset between tries.
class TransferGauge {
 public:
  using Clock = std::chrono::steady_clock;

  TransferGauge(TransferCallback callback, std::function<Clock::time_point()> now);

  // Received bytes of the current try, whether the total is known, the total.
  // False once the transfer is to stop (see stop_when): the download then ends
  // at its next chunk and fails.
  bool report(std::uint64_t received, bool known, std::uint64_t expected);

  // The transfer stops at its next chunk once `stop` answers true.
  void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }
  // Whether the transfer is to stop now.
  bool stopped() const { return stop_ && stop_(); }
  // The file's transfer began earlier than the gauge (it was fetched ahead):
  // the speed counts from then.
  void began_at(Clock::time_point t) { started_ = std::min(started_, t); }

 private:
  TransferCallback callback_;
  std::function<Clock::time_point()> now_;
  Clock::time_point started_;
  std::function<bool()> stop_;
};

// A file fetched before its turn (a read-ahead): complete in its temporary file
// and size-checked as a download checks it.
struct FetchedFile {
  std::filesystem::path temporary;
  std::uint64_t size = 0;
  bool known = false;  // a total was announced
  std::uint64_t expected = 0;
  TransferGauge::Clock::time_point started{};  // when its fetch began
  bool resumed = false;  // it began from bytes an earlier try or run kept
};

// What arrived so far of a fetch under way, and when the fetch began.
using FetchProgress = std::function<void(TransferGauge::Clock::time_point started, std::uint64_t received,
                                         bool known, std::uint64_t expected)>;
// Waits for an earlier fetch of the file, reporting its progress meanwhile. Gives
// nothing when there was none; otherwise that fetch was the file's first try:
// the fetched file, or the error that ended it.
using FetchedSource = std::function<std::optional<Result<FetchedFile>>(const FetchProgress& progress)>;

// The four part files of one ranged try.
using PartPaths = std::array<std::filesystem::path, RANGE_PARTS>;

// What the tries of one file keep for the next try, and a cancelled or
// read-ahead fetch for the next run: the four parts of a ranged fetch and the
// temporary file of a single stream. For a version a request can name (ETag or
// Last-Modified) they are named from the manifest path and that version, so any
// later try or run of the same version finds them ("{key}.{i}.part",
// "{name}_{key}.kestpart") and completes them with If-Range naming it; bytes of
// another version are never under that name. Without such a version they get a
// fresh name and are never completed. They go when the object goes, unless
// keep() was called; what is kept and never completed is swept after
// STALE_TEMPORARY_AGE like any temporary.
class KeptBytes {
 public:
  explicit KeptBytes(std::string manifest_path);
  ~KeptBytes();
  KeptBytes(const KeptBytes&) = delete;
  KeptBytes& operator=(const KeptBytes&) = delete;

  // At the start of a try: what the server has now. Kept bytes of another
  // version, or of a version no request can name, are dropped.
  void adopt(const std::optional<FileVersion>& now);
  // The version kept bytes may be completed from; nothing when none may be kept.
  const FileVersion* version() const { return version_ ? &*version_ : nullptr; }
  const PartPaths& parts() const { return parts_; }
  const std::filesystem::path& single() const { return single_; }
  // The bytes stay for a later run when this object goes.
  void keep() { keep_ = true; }
  void drop();
  // Whether a try would start from kept bytes rather than from nothing.
  bool holds_bytes() const;

 private:
  void name(const std::optional<FileVersion>& version);

  std::string manifest_path_;
  PartPaths parts_;
  std::filesystem::path single_;
  std::optional<FileVersion> version_;
  bool keep_ = false;
};

// What a finished file must be before it is put in place: the manifest's MD5
// (empty: not checked) and, where the publisher's list of files names them,
// its exact length and SHA-256. A file that differs in any of them ends its
// download with ErrorCode::DigestMismatch, the old file as it was.
struct ExpectedContent {
  std::string md5;
  std::optional<std::uint64_t> size;
  std::string sha256;
};
ExpectedContent expected_content(const ManifestEntry& entry);

// The version of the entry's file that the publisher's list names (its length
// and SHA-256), without a request; nothing when the server lists none.
std::optional<FileVersion> listed_version(const ManifestEntry& entry);

// One try of a file into `destination` (the game folder's file, or a
// read-ahead's temporary), completing what `kept` holds of the server's version
// `version` (adopted here): four ranges for a large file, one stream otherwise
// or when the ranges fail. `expected` is checked before the file is put in
// place; a stream is never read past a known length.
Result<std::uint64_t> fetch_keeping(const ContentClient& client, const std::string& url,
                                    const std::filesystem::path& destination, const std::optional<FileVersion>& version,
                                    TransferGauge& gauge, KeptBytes& kept, const ExpectedContent& expected);

// "KestLauncher" under the system's temporary folder.
std::filesystem::path download_temp_folder();

// Downloads write their files continuously: no request outlives the client's
// whole-request timeout (10 minutes), and a try's files go when it ends. A part
// or ".kestpart" file left unwritten for this long belongs to no running
// launcher; it is what an interrupted run left behind.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{60};

// Deletes the part files ("{uuid}.{index}.part") and ".kestpart" files in the
// temporary folder last written before `now` − STALE_TEMPORARY_AGE. Files of
// other names, folders, and files written since are left alone; failures are
// ignored.
void remove_stale_temporaries(std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Deletes the files a checked download was staged in beside its destination
// ("{32 hex digits}.kestmove", and the ".kestmove" sibling of a copy across volumes) in
// `folder`, last written before `now` − STALE_TEMPORARY_AGE: what a killed run
// left in the game folder. Links are not followed; failures are ignored. The
// elevated run sweeps the folder it opened; the other one names it.
void remove_stale_staged_files(const platform::OpenFolder& folder,
                               std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
void remove_stale_staged_files(const std::filesystem::path& folder,
                               std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// The most of the destination's name a temporary's name takes, in UTF-16 units.
inline constexpr std::size_t TEMP_NAME_UNITS = 40;

// A fresh "{name}_{uuid}.kestpart" in the temporary folder (created when
// missing) for the destination, {name} its name's first TEMP_NAME_UNITS UTF-16
// units; any file of that name is deleted first.
// Error: "Не удалось создать {}: {}".
Result<std::filesystem::path> temp_download_path(const std::filesystem::path& destination);

// Whether the file at `destination` is an old version a delta download may build
// the new one from (a regular file of at least DELTA_MIN_SIZE bytes). Such a
// file is not fetched ahead: the run's own try takes only what changed.
bool has_old_version_for_delta(const std::filesystem::path& destination);

// Up to eight tries with pauses of 0.6 s, 1.2 s, … 4.2 s. Gives the bytes written
// or the error of the last try; after a failed try the destination is deleted.
// `progress` hears of the bytes as they arrive.
// A try that could not reach the server (ErrorCode::NoConnection, a delta's
// and a read-ahead's too) is followed, after its pause, by the run's wait for
// the mirror at `base` to answer (ContentClient::network_wait); the next try
// then completes what the earlier ones kept (one stream from its end, each
// range part from its own). When the run's bound for that wait is spent the
// download ends with the last error, and a cancel ends the wait at once; a
// download the network failed keeps what came of the file for the next run.
// Every finished file is checked against the entry's MD5 in its temporary,
// before it is put in place: one that differs ends the download at once with
// ErrorCode::DigestMismatch, the temporary gone and the destination as it was.
// With `fetched`, the file may already have been fetched (a read-ahead): that
// fetch is the first try, which then only puts the file in place, or ends with
// the fetch's error; the tries after it are as always. When there was no such
// fetch, the tries are as without it.
//
// With the entry's SHA-256 known (the publisher's list) and `address` ByDigest,
// every request for the file goes to its digest address (file_url with the
// digest), and a 404 there ends the download at once with
// ErrorCode::NotOnServer: the server's store no longer has that version, which
// asking again will not change. Plain: the path's address, as for an entry
// without a digest (what is placed is checked against the digest all the same).
enum class FileAddress : std::uint8_t { ByDigest, Plain };
Result<std::uint64_t> download_file(const ContentClient& client, const std::string& base,
                                    const std::filesystem::path& game_folder, const ManifestEntry& entry,
                                    const TransferCallback& progress, const FetchedSource& fetched = {},
                                    FileAddress address = FileAddress::ByDigest);

// Four ranges of a file of `length` bytes into part files, assembled and moved
// onto the destination. On failure no part or temporary file is left.
Result<std::uint64_t> download_ranged(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::uint64_t length,
                                      TransferGauge& gauge);

// One stream into a temporary file, size-checked and moved onto the destination.
// `head` is the length HEAD announced, if any.
Result<std::uint64_t> download_single(const ContentClient& client, const std::string& url,
                                      const std::filesystem::path& destination, std::optional<std::uint64_t> head,
                                      TransferGauge& gauge);

// Moves the temporary file over the destination (platform::move_file), the old
// file never deleted first: a rename on one volume; across volumes (the temporary
// folder on another drive) a copy into a sibling of the destination, written
// through to the disk and renamed. The destination never holds a partial copy.
// Errors: "Не удалось заменить {}: {}", "Не удалось записать {}: {}". The
// temporary is deleted when the move fails.
Status replace_file(const std::filesystem::path& temporary, const std::filesystem::path& destination);

// The pauses (through ContentClient::sleep) before a checked file that could not
// be put in place because another program held the old file or refused access
// for a moment (an antivirus scan, a backup, the game) is put in place again:
// growing pauses, about 30 seconds in all. The file is never downloaded again
// for that; when the last try fails too, its error stands and the old file is as
// it was.
inline constexpr std::array<std::chrono::milliseconds, 8> PLACE_RETRY_PAUSES{
    std::chrono::milliseconds{250},  std::chrono::milliseconds{500},  std::chrono::milliseconds{1000},
    std::chrono::milliseconds{2000}, std::chrono::milliseconds{4000}, std::chrono::milliseconds{8000},
    std::chrono::milliseconds{8000}, std::chrono::milliseconds{8000}};

// First and last byte (inclusive) of part `index` of a file of `length` bytes.
std::pair<std::uint64_t, std::uint64_t> range_of_part(std::uint64_t length, int index);

}  // namespace kest
