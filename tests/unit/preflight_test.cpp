// The checks before an update writes: size estimate, free space, write probe,
// access-denied recognition, the protected-folder message and the elevated restart.
#include <gtest/gtest.h>

#include <sstream>

#include "core/command_line.h"
#include "platform/disk.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/content_server.h"
#include "support/test_support.h"
#include "unprivileged.h"
#include "common/text_case.h"
#include "update/preflight.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ContentServer;
using test::TempDir;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = ONE_MIB;
constexpr std::uint64_t GIB = ONE_GIB;

// ---- estimate -----------------------------------------------------------------

struct EstimateCase {
  const char* name;
  std::size_t planned;
  // One entry for each file asked about, in plan order; nullopt means its length is not known. It
  // may be shorter than planned, and the files beyond it count as unknown too.
  std::vector<std::optional<std::uint64_t>> sampled;
  std::uint64_t expected;
};

std::vector<std::optional<std::uint64_t>> ten_known_of_32() {
  std::vector<std::optional<std::uint64_t>> v(32);
  // Entries 0, 3, ... 27 are known, which gives 10 lengths with a sum of 50 MiB and leaves 22
  // unknown.
  for (int i = 0; i < 10; ++i) v[static_cast<std::size_t>(i * 3)] = 5 * MIB;
  return v;
}

TEST(EstimateDownloadSize, Table) {
  const std::uint64_t max = UINT64_MAX;
  // Unknown files are counted at the average of the known ones, but at no less than 1 MiB: 50 MiB
  // known in 10 files leaves 30 of 40 at 5 MiB, so 50 + 150 = 200 MiB. With no length known the
  // expected values fit 2 MiB a file with a floor of 1 GiB: 40 files give 80 MiB, raised to 1 GiB,
  // and 600 give 1200 MiB. The floor does not apply once lengths are known, as the 8 MiB case
  // shows. Sums and products stop at UINT64_MAX instead of wrapping to a small number.
  const EstimateCase cases[] = {
      {"ten of 32 known, 50 MiB", 40, ten_known_of_32(), 200 * MIB},
      {"forty, none known", 40, std::vector<std::optional<std::uint64_t>>(32), GIB},
      {"600, none known", 600, std::vector<std::optional<std::uint64_t>>(32), 1200 * MIB},
      {"small average raised to 1 MiB", 5, {100 * KIB, 100 * KIB, std::nullopt, std::nullopt, std::nullopt},
       200 * KIB + 3 * MIB},
      {"all known", 2, {3 * MIB, 5 * MIB}, 8 * MIB},
      {"nothing planned", 0, {}, GIB},
      {"sum saturates", 3, {max, max, std::nullopt}, max},
      {"product saturates", SIZE_MAX, {GIB}, max},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_from_lengths(c.planned, c.sampled), c.expected) << c.name;
}

TEST(EstimateDownloadSize, AsksHeadForTheFirst32PlannedFilesOnly) {
  TempDir served;
  std::vector<ManifestEntry> plan;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f";  // built up: GCC 12 misreads "literal" + std::string&& (-Wrestrict)
    name += std::to_string(i);
    name += ".bin";
    plan.push_back({name, "0"});
    // Ten of the first 32 exist on the server, 5 MiB each; the rest are absent.
    if (i % 3 == 0 && i < 30) test::write_file(served.path() / name, std::string(5 * MIB, 'x'));
  }
  // This file exists but is number 40 in the plan, so asking for it would show both in the HEAD
  // count and in the estimate.
  test::write_file(served.path() / "f39.bin", "not asked");
  ContentServer server(served.path());
  auto client = build_content_client("1.2.5");
  ASSERT_TRUE(client.ok()) << client.error();
  // The same numbers as the first table case, this time from real answers: 10 files of 5 MiB, and
  // 30 more at that average.
  EXPECT_EQ(estimate_download_size(*client, server.base_url(), plan), 200 * MIB);
  int heads = 0;
  // The comparison adds 1 for a HEAD and 0 for anything else. The 22 absent files among the first
  // 32 count as well, since they are asked about before they turn out to be missing.
  for (const auto& r : server.requests()) heads += r.method == "HEAD";
  EXPECT_EQ(heads, 32);
  EXPECT_EQ(server.count("HEAD", "/files/f39.bin"), 0);
}

TEST(EstimateDownloadSize, TheHeadsAreUnderWayTogether) {
  // Every HEAD is held a moment before its answer, so that requests made one
  // after another would never meet at the server.
  TempDir served;
  std::vector<ManifestEntry> plan;
  ContentServer server(served.path());
  for (int i = 0; i < 20; ++i) {
    const std::string name = test::numbered("f", static_cast<std::size_t>(i)) + ".bin";
    plan.push_back({name, "0"});
    // Each file has a different size, so a length that is lost, counted twice or swapped for an
    // average is likely to change the sum.
    test::write_file(served.path() / name, std::string(static_cast<std::size_t>(i + 1) * MIB, 'x'));
    // Only the HEAD is delayed. The fault is added before the client starts, so the first request
    // already meets it.
    server.add_fault("/files/" + name, test::Fault::make(test::Fault::Kind::Hang, 0, 0, std::chrono::milliseconds(300)).only("HEAD"));
  }
  auto client = build_content_client("1.2.5");
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(estimate_download_size(*client, server.base_url(), plan), 210 * MIB);  // 1 + 2 + ... + 20
  EXPECT_GE(server.most_at_once(), 2);
  // The server may still count an answered request for a moment after its
  // client has gone on to the next one: one more than the bound at most.
  EXPECT_LE(server.most_at_once(), static_cast<int>(ESTIMATE_HEADS_AT_ONCE) + 1);
}

// ---- free space ---------------------------------------------------------------

TEST(CheckFreeSpace, MissingFolderIsMeasuredAtItsNearestExistingAncestor) {
  TempDir tmp;
  const fs::path game = tmp.path() / "not" / "yet" / "there";
  fs::path asked;
  auto available = [&](const fs::path& p) -> std::optional<std::uint64_t> {
    // Keeps the path the check asked about, so the test can tell which ancestor was measured.
    asked = p;
    return 3 * GIB + GIB / 2;
  };
  // 5 GiB is wanted and 3.5 GiB is free. The message gives both with one decimal, in units of 2^30
  // bytes.
  Status st = check_free_space(game, 5 * GIB, available);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Недостаточно места на диске: нужно ~5.0 ГБ, свободно 3.5 ГБ");
  EXPECT_EQ(asked, tmp.path());
}

TEST(CheckFreeSpace, EnoughOrUnknownSpaceSucceeds) {
  TempDir tmp;
  // Free space exactly equal to the need is enough; the refusal starts below it.
  EXPECT_TRUE(check_free_space(tmp.path(), 5 * GIB, [](const fs::path&) { return 5 * GIB; }).ok());
  // A volume that cannot tell its free space does not block the update.
  EXPECT_TRUE(check_free_space(tmp.path(), 5 * GIB, [](const fs::path&) { return std::nullopt; }).ok());
  // A known 0 is different from unknown: it refuses. 1536 MiB is 1.5 GiB, which checks the
  // fraction in the text.
  auto st = check_free_space(tmp.path(), 1536 * MIB, [](const fs::path&) { return std::optional<std::uint64_t>(0); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Недостаточно места на диске: нужно ~1.5 ГБ, свободно 0.0 ГБ");
}

TEST(CheckFreeSpace, AskesTheRealVolume) {
  TempDir tmp;
  const auto free = platform::available_disk_bytes(tmp.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(check_free_space(tmp.path() / "new" / "game", 1).ok());
  // No volume has this much free. 2^64 - 1 bytes divided by 2^30 rounds to 17179869184.0, so the
  // message must not overflow on the way; the free amount after it varies by machine, hence the
  // prefix check.
  auto st = check_free_space(tmp.path(), UINT64_MAX);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("Недостаточно места на диске: нужно ~17179869184.0 ГБ, свободно ")) << st.error();
}

TEST(CheckFreeSpace, NoAncestorExistsUsesThePathItself) {
  fs::path asked;
  auto available = [&](const fs::path& p) -> std::optional<std::uint64_t> {
    asked = p;
    return std::nullopt;
  };
  // A relative path runs out of parents without meeting a folder that exists, as long as the
  // current folder holds no relative-nowhere. The question then goes to the full path, and the
  // unknown answer lets the check pass.
  EXPECT_TRUE(check_free_space(fs::path("relative-nowhere") / "x", GIB, available).ok());
  EXPECT_EQ(asked, fs::path("relative-nowhere") / "x");
}

// ---- write probe --------------------------------------------------------------

TEST(ProbeWritable, CreatesMissingFoldersAndLeavesNoProbe) {
  TempDir tmp;
  // The four missing levels are created by the probe and stay behind afterwards; only the probe
  // itself has to be gone.
  const fs::path folder = tmp.path() / "a" / "b" / "BepInEx" / "plugins";
  EXPECT_TRUE(probe_writable(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ProbeWritable, FolderThatCannotBeCreatedIsNotWritable) {
  TempDir tmp;
  test::write_file(tmp.path() / "file", "x");
  // A regular file sits where a parent folder is needed, so creation fails whatever the user's
  // rights are, even for root.
  EXPECT_FALSE(probe_writable(tmp.path() / "file" / "sub"));
}

TEST(ProbeWritable, ExistingProbeNameIsTruncatedAndRemoved) {
  TempDir tmp;
  // The name must match the one probe_writable uses, which ends in the id of the running process.
  const fs::path probe = tmp.path() / (".kest_wprobe_" + std::to_string(platform::current_process_id()));
  test::write_file(probe, "left over");
  EXPECT_TRUE(probe_writable(tmp.path()));
  EXPECT_FALSE(fs::exists(probe));
}

#ifdef __linux__
// A kill between creating and deleting a named probe would leave it in the
// player's folder. On Linux the probe never gets a name: the folder sees no entry
// created at all.
TEST(ProbeWritable, ProbeNeverAppearsInTheFolder) {
  TempDir tmp;
  // Nonblocking, so that a missing event makes read fail at once instead of hanging the test.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the probe runs. It covers entries created in the folder
  // and entries renamed into it.
  ASSERT_GE(inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  EXPECT_TRUE(probe_writable(tmp.path()));
  test::write_file(tmp.path() / "marker", "x");  // an event that must arrive, after the probe's
  // The bytes are read back as inotify_event records, so the buffer needs that type's alignment.
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  close(watch);
  ASSERT_GT(got, 0);
  std::vector<std::string> created;
  // One read can return several records of different lengths. Each is a fixed header followed by
  // len bytes of name, so the next one starts at the header size plus len; stepping by the header
  // alone would land inside a name.
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    created.emplace_back(event->len > 0 ? event->name : "");
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_EQ(created, std::vector<std::string>{"marker"});
}
#endif

// Registered while namespace-scope constants are initialised, so before any test body runs. The
// name must equal the one passed to run_unprivileged_case below, and the folder arrives through
// the environment because the lambda captures nothing.
const bool kReadOnlyChild = test::register_unprivileged_case("ProbeReadOnlyFolder", [] {
  const char* folder = std::getenv("KEST_PROBE_FOLDER");
  ASSERT_NE(folder, nullptr);
  EXPECT_FALSE(probe_writable(u8path(folder)));
  // Missing folders below a read-only one cannot be created either, so the probe has to report
  // that instead of failing on the open.
  EXPECT_FALSE(probe_writable(u8path(folder) / "BepInEx" / "plugins"));
});

TEST(ProbeWritable, FolderTheUserMayNotWriteIsNotWritable) {
#ifdef _WIN32
  GTEST_SKIP() << "an unprivileged user is a POSIX uid here; Windows access is covered through injected faults";
#else
  TempDir tmp;
  const fs::path folder = tmp.path() / "Program Files" / "Rust";
  fs::create_directories(folder);
  // Read and enter for everybody, write for nobody, the owner included.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // An ordinary user is refused by these bits directly. Root ignores them, so under root the
  // refusal has to be seen from a case run without privileges.
  if (!is_elevated()) {
    EXPECT_FALSE(probe_writable(folder));
    return;
  }
  bool passed = false;
  // The result comes back in passed, and the returned text is shown only when the case failed.
  const std::string out =
      test::run_unprivileged_case("ProbeReadOnlyFolder", {{"KEST_PROBE_FOLDER", path_utf8(folder)}}, passed, tmp.path());
  EXPECT_TRUE(passed) << out;
  EXPECT_TRUE(probe_writable(folder)) << "root may write, so the refusal above was the user's";
#endif
}

// ---- rights -------------------------------------------------------------------

TEST(IsElevated, MatchesTheProcessRights) {
#ifdef _WIN32
  // Wine may or may not give its processes an elevated token; the query must
  // answer without failing either way.
  (void)is_elevated();
#else
  // The effective uid as the kernel reports it, read independently.
  const std::string status = test::read_file("/proc/self/status");
  // The newline ties the match to the start of a line; the 5 added below skip the newline and
  // "Uid:".
  const auto at = status.find("\nUid:");
  ASSERT_NE(at, std::string::npos);
  std::istringstream fields(status.substr(at + 5));
  std::string real, effective;
  // The line lists the real uid first and the effective one second. Only the effective uid decides
  // what the process may do, so it is the one compared.
  fields >> real >> effective;
  EXPECT_EQ(is_elevated(), effective == "0");
#endif
  EXPECT_FALSE(running_as_update_helper()) << "the test program has no --update-game argument";
  EXPECT_FALSE(platform::process_arguments().empty());
}

// ---- access-denied texts --------------------------------------------------------

TEST(IsAccessDenied, Table) {
  // Phrases match in any letter case, Cyrillic included. The number form counts only when no other
  // digit follows the 5, so 50, 53 and 500 do not match, and 15 does not contain the phrase at
  // all. One good match is enough even if a longer code stands later in the text. A server's 403
  // is no refusal by the local disk.
  const std::pair<const char*, bool> cases[] = {
      {"Access is denied. (os error 5)", true},
      {"Не удалось создать C:\\Games: Отказано в доступе.", true},
      {"ОТКАЗАНО В ДОСТУПЕ", true},
      {"Permission denied", true},
      {"PERMISSION DENIED (os error 13)", true},
      {"failed (OS Error 5)", true},
      {"Сервер вернул HTTP 403 Forbidden", false},
      {"HTTP 404 Not Found", false},
      {"", false},
      {"отказано", false},
      // "os error 5" is that code only
      {"os error 5", true},
      {"failed: os error 5.", true},
      {"os error 5; os error 53", true},
      {"The network path was not found. (os error 53)", false},
      {"os error 53", false},
      {"(os error 50)", false},
      {"os error 500", false},
      {"os error 15", false},
      {"os error 55 and os error 51", false},
      {"The network name is no longer available. (OS ERROR 64)", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_access_denied(text), expected) << text;
}

TEST(LowerCaseText, FoldsBicameralScriptsAndKeepsOtherBytes) {
  EXPECT_EQ(lower_case_text("ABC xyz 09"), "abc xyz 09");
  EXPECT_EQ(lower_case_text("ОТКАЗАНО Ёж ЇЄ"), "отказано ёж їє");
  // The lower form may lie far from the capital or take fewer bytes: ẞ has three in UTF-8 and ß
  // two, so folding cannot assume equal lengths.
  EXPECT_EQ(lower_case_text("ÀÉÎÕÜ Ÿ Ł Ő ẞ"), "àéîõü ÿ ł ő ß");
  EXPECT_EQ(lower_case_text("ΑΒΓ ΆΈ Ω"), "αβγ άέ ω");
  EXPECT_EQ(lower_case_text("ԱԲ ＡＢ"), "աբ ａｂ");
  EXPECT_EQ(lower_case_text("中文 ✓"), "中文 ✓");
  // Broken UTF-8 passes through unchanged: 0xff never occurs in it, and 0xd0 opens a two-byte
  // character that B does not complete, so B is still folded by itself. B is joined separately
  // because it would otherwise be read as part of the hex escape.
  EXPECT_EQ(lower_case_text(std::string("A\xff\xd0") + "B"), std::string("a\xff\xd0") + "b");
}

// ---- protected-folder message ---------------------------------------------------

std::string protected_text(const std::string& folder) {
  return "Не удалось обновить клиент: отказано в доступе.\n\nКлиент установлен в защищённую папку:\n" + folder +
         "\n\nНужны права администратора (подтвердите запрос UAC),\nлибо переустановите клиент вне Program "
         "Files\n(например, в C:\\Games).";
}

TEST(ExplainAccessError, ProtectedFolderOrAccessDeniedGivesTheMessage) {
  const std::string x86 = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Rust";
  // The folder alone is enough here: the server error is replaced although it says nothing about
  // access.
  EXPECT_EQ(explain_access_error(u8path(x86), "Сервер вернул HTTP 500"), protected_text(x86));
  // The folder name is found in any letter case and with forward slashes.
  EXPECT_EQ(explain_access_error(u8path("/mnt/c/PROGRAM FILES/Rust"), "x"), protected_text("/mnt/c/PROGRAM FILES/Rust"));
  // Outside such a folder the error text decides, and a text that is no refusal comes back
  // unchanged.
  EXPECT_EQ(explain_access_error(u8path("D:\\Games\\Rust"), "Access is denied. (os error 5)"),
            protected_text("D:\\Games\\Rust"));
  EXPECT_EQ(explain_access_error(u8path("D:\\Games\\Rust"), "HTTP 403 Forbidden"), "HTTP 403 Forbidden");
  const std::string unreachable = "Не удалось создать \\\\nas\\games: The network path was not found. (os error 53)";
  EXPECT_EQ(explain_access_error(u8path("\\\\nas\\games\\Rust"), unreachable), unreachable);
  // Program Files is looked for as a piece of the path, not as a whole folder name, so this longer
  // name matches; without the space, as in ProgramFiles below, it does not.
  EXPECT_EQ(explain_access_error(u8path("D:\\Program Files Games\\Rust"), "e"),
            protected_text("D:\\Program Files Games\\Rust"));
  EXPECT_EQ(explain_access_error(u8path("D:\\ProgramFiles\\Rust"), "e"), "e");
  EXPECT_EQ(protected_folder_message(u8path("D:\\Игры\\Rust")), protected_text("D:\\Игры\\Rust"));
}

// The launcher's own errors are explained by their code: a text that reads like
// a refusal is not one, and a refusal reads like anything.
TEST(ExplainAccessError, TheCodeDecidesNotTheText) {
  struct Case {
    const char* folder;
    Error error;
    bool protected_message;
  };
  // Only AccessDenied brings the message in an ordinary folder, so the third case keeps its text
  // although the wording is a refusal. Inside Program Files the message comes with any of the
  // codes tried here, such as NotFound.
  const Case cases[] = {
      {"D:\\Games\\Rust", fail("Не удалось записать D:\\Games\\Rust\\a.dll: x", ErrorCode::AccessDenied), true},
      {"/home/p/Rust", fail("Permission denied", ErrorCode::AccessDenied), true},
      {"D:\\Games\\Rust", fail("Access is denied. (os error 5)"), false},
      {"D:\\Games\\Rust", fail("Отказано в доступе.", ErrorCode::SharingViolation), false},
      {"D:\\Games\\Rust", fail("HTTP 404 Not Found", ErrorCode::NotOnServer), false},
      {"D:\\Games\\Rust", fail("Нет места на диске", ErrorCode::DiskFull), false},
      {"D:\\Games\\Rust", fail("CANCELLED", ErrorCode::Cancelled), false},
      {"C:\\Program Files\\Rust", fail("HTTP 500", ErrorCode::Other), true},
      {"C:\\Program Files\\Rust", fail("x", ErrorCode::NotFound), true},
  };
  for (const Case& c : cases) {
    const std::string expected = c.protected_message ? protected_text(c.folder) : c.error.text;
    EXPECT_EQ(explain_access_error(u8path(c.folder), c.error), expected) << c.folder << " | " << c.error.text;
  }
}

// ---- elevated restart -------------------------------------------------------------

struct Played {
  platform::ElevatedRun answer;
  std::vector<platform::ElevationRequest> requests;
  ElevationRunner runner() {
    // The function keeps a pointer to this object, so the Played must outlive it; the tests hold
    // it in a local variable for that reason.
    return [this](const platform::ElevationRequest& r) {
      requests.push_back(r);
      return answer;
    };
  }
};

TEST(RunElevatedUpdate, SeamOutcomes) {
  using O = platform::ElevatedRun::Outcome;
  const fs::path game = u8path("C:\\Program Files\\Rust");
  const fs::path launcher = u8path("C:\\Tools\\KEST\\kestlauncher.exe");
  // code is set when the result must be ok, and error is compared otherwise. A helper that ran and
  // ended with 3 is still an ok result carrying 3; elevated_exit_message turns such a code into
  // text afterwards.
  struct Case {
    const char* name;
    platform::ElevatedRun answer;
    std::optional<std::uint32_t> code;
    std::string error;
  } cases[] = {
      {"accepted, exit 0", {O::Exited, 0}, 0u, ""},
      {"accepted, exit 3", {O::Exited, 3}, 3u, ""},
      {"declined", {O::Failed, platform::ELEVATION_DECLINED}, std::nullopt, protected_text(path_utf8(game))},
      {"no process handle", {O::NoProcessHandle, 0}, std::nullopt, protected_text(path_utf8(game))},
      {"other failure", {O::Failed, 1155}, std::nullopt,
       "Не удалось запросить права администратора (код 1155).\n" + protected_text(path_utf8(game))},
  };
  for (const Case& c : cases) {
    Played played{c.answer, {}};
    auto result = run_elevated_update(game, launcher, played.runner());
    // One request for each attempt: neither a refusal nor a failure leads to a second prompt.
    ASSERT_EQ(played.requests.size(), 1u) << c.name;
    if (c.code) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.code) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(elevated_exit_message(game, 3), protected_text(path_utf8(game)) + "\n(код выхода обновления: 3)");
}

TEST(RunElevatedUpdate, LauncherNotFound) {
  // The preset answer is a success, so an error can only come from the empty launcher path, before
  // anything is asked of the system.
  Played played{{platform::ElevatedRun::Outcome::Exited, 0}, {}};
  auto result = run_elevated_update(u8path("D:\\Games\\Rust"), fs::path(), played.runner());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Не удалось найти лаунчер: ")) << result.error();
  EXPECT_TRUE(played.requests.empty());
}

TEST(RunElevatedUpdate, StartsTheUpdateHelperHiddenInTheLauncherFolderWithTheFolderQuoted) {
  // The awkward endings are the backslashes, which would escape the closing quote of the
  // parameter. The last folder ends in two of them, and both must come back.
  const std::string folders[] = {"C:\\Program Files\\Rust", "C:\\Program Files\\Rust\\", "D:\\Игры\\Rust Game",
                                 "/opt/games/rust", "C:\\a\\\\"};
  for (const std::string& folder : folders) {
    Played played{{platform::ElevatedRun::Outcome::Exited, 0}, {}};
    ASSERT_TRUE(run_elevated_update(u8path(folder), u8path("/opt/kest/kestlauncher"), played.runner()).ok());
    const platform::ElevationRequest& r = played.requests.at(0);
    EXPECT_EQ(r.program, u8path("/opt/kest/kestlauncher"));
    // The working folder is the launcher's parent, not the game folder.
    EXPECT_EQ(r.working_folder, u8path("/opt/kest"));
    EXPECT_TRUE(r.parameters.starts_with("--update-game --game-dir \"")) << r.parameters;
    EXPECT_TRUE(r.parameters.ends_with("\"")) << r.parameters;
    // The elevated process reads the same folder back from its command line.
    const auto args = platform::split_command_line("\"C:\\kest\\kestlauncher.exe\" " + r.parameters);
    // Splitting undoes the quoting, so this checks the whole round trip, including spaces and
    // Cyrillic letters.
    EXPECT_TRUE(is_update_helper(args)) << r.parameters;
    EXPECT_EQ(game_dir_argument(args), folder) << r.parameters;
    // The list form carries the folder raw. Quotes and doubled backslashes belong only to the
    // single string in parameters.
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"--update-game", "--game-dir", folder}));
  }
  // One trailing backslash is written as two, so the quote after them still closes the argument.
  EXPECT_EQ(elevated_update_parameters(u8path("C:\\Program Files\\Rust\\")),
            "--update-game --game-dir \"C:\\Program Files\\Rust\\\\\"");
  // A bare file name has an empty parent path, which is replaced by the current folder.
  EXPECT_EQ(elevated_update_request(u8path("kestlauncher.exe"), u8path("D:\\R")).working_folder, fs::path("."));
  // The publication the window accepted goes with the request, both ways.
  const auto told = elevated_update_request(u8path("kestlauncher.exe"), u8path("D:\\R"), 1700000100);
  EXPECT_EQ(told.parameters, "--update-game --game-dir \"D:\\R\" --published-at 1700000100");
  EXPECT_EQ(told.arguments,
            (std::vector<std::string>{"--update-game", "--game-dir", "D:\\R", "--published-at", "1700000100"}));
  EXPECT_EQ(published_at_argument(told.arguments), std::optional<std::uint64_t>(1700000100));
  // The value must be plain decimal digits that fit 64 bits. Sign, exponent, hex prefix and
  // leading space are refused, and so is the 20-digit number, since the largest value is
  // 18446744073709551615.
  for (const char* bad : {"", "-1", "17e8", "0x10", "99999999999999999999", " 1"})
    EXPECT_EQ(published_at_argument({"kestlauncher", "--update-game", "--published-at", bad}), std::nullopt) << bad;
  // The option comes last with no value after it, so reading the next argument would go past the
  // end.
  EXPECT_EQ(published_at_argument({"kestlauncher", "--update-game", "--published-at"}), std::nullopt);
}

#ifndef _WIN32
// The POSIX stand-in for the UAC prompt is pkexec. A fake one on PATH plays the
// user's answers; the real process start and wait are exercised.
class PkexecTest : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    const fs::path script = bin.path() / "pkexec";
    test::write_file(script, "#!/bin/sh\n" + body);
    // Without the execute bit the PATH search could not start the script.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  platform::ElevatedRun run() {
    // The test's folder comes first, so its pkexec is found before an installed one; the system
    // folders stay on the path for the commands the script may need.
    test::ScopedEnv path("PATH", path_utf8(bin.path()) + ":/usr/bin:/bin");
    platform::ElevationRequest r = elevated_update_request(u8path("/opt/kest/kestlauncher"), u8path("/games/my rust"));
    // The request would name /opt/kest, which need not exist on the test machine, so a real folder
    // takes its place before the process starts.
    r.working_folder = work.path();
    return platform::run_elevated(r);
  }
  TempDir bin, work;
};

TEST_F(PkexecTest, AcceptedRunsTheProgramWithTheSameArgumentsAndGivesItsExitCode) {
  // Writes the working folder first, then each argument in brackets on its own line. An argument
  // split at a space would show as two lines, which is why the game folder is called "my rust".
  install("pwd > '" + path_utf8(work.path() / "seen") + "'\nfor a in \"$@\"; do echo \"[$a]\"; done >> '" +
          path_utf8(work.path() / "seen") + "'\nexit 3\n");
  const auto r = run();
  EXPECT_EQ(r.outcome, platform::ElevatedRun::Outcome::Exited);
  EXPECT_EQ(r.code, 3u);
  EXPECT_EQ(test::read_file(work.path() / "seen"), path_utf8(work.path()) +
                                                      "\n[/opt/kest/kestlauncher]\n[--update-game]\n[--game-dir]\n[/"
                                                      "games/my rust]\n");
}

TEST_F(PkexecTest, DismissedPromptIsADeclinedElevation) {
  // pkexec exits with 126 when the user dismisses its dialog, and run_elevated has to tell this
  // from an exit code of the program itself, such as the 3 above.
  install("exit 126\n");
  const auto r = run();
  EXPECT_EQ(r.outcome, platform::ElevatedRun::Outcome::Failed);
  EXPECT_EQ(r.code, platform::ELEVATION_DECLINED);
  // The real answer is replayed through the runner, which ties the platform's code to the text the
  // player sees: the plain message with no code line.
  Played played{r, {}};
  auto result = run_elevated_update(u8path("/games/rust"), u8path("/opt/kest/kestlauncher"), played.runner());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), protected_text("/games/rust"));
}

TEST_F(PkexecTest, WithoutPkexecTheCodeFormIsGiven) {
  // install is not called here, so the only folder on PATH is empty and no pkexec can be found.
  test::ScopedEnv path("PATH", path_utf8(bin.path()));
  const auto r = platform::run_elevated(elevated_update_request(u8path("/opt/kest/kestlauncher"), u8path("/g")));
  EXPECT_EQ(r.outcome, platform::ElevatedRun::Outcome::Failed);
  // 2 is ENOENT, the system's code for a program that does not exist. It differs from a declined
  // prompt, so the message starts with the code line.
  EXPECT_EQ(r.code, 2u);
  Played played{r, {}};
  auto result = run_elevated_update(u8path("/g"), u8path("/opt/kest/kestlauncher"), played.runner());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Не удалось запросить права администратора (код 2).\n" + protected_text("/g"));
}
#endif

}  // namespace
}  // namespace kest
