// The codes errors carry: how the platform layer sorts the system's error codes,
// that file operations hand them on with their texts, and the code of a
// cancelled step.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <ios>
#include <string>
#include <system_error>
#include <utility>

#include "common/cancel.h"
#include "common/result.h"
#include "core/file_check.h"
#include "core/md5.h"
#include "platform/elevation.h"
#include "platform/file_moves.h"
#include "platform/file_stamp.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shared_read.h"
#include "support/test_support.h"
#include "unprivileged.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

#ifdef _WIN32
// ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kNoSuchFile = 2;
#else
// Both branches give the number that a missing file produces on their platform. The tests pass it
// to system_error_text to build the text they expect, so no system wording is written out here.
constexpr std::uint32_t kNoSuchFile = ENOENT;
#endif

TEST(SystemErrorCode, Table) {
  // The raw numbers mean different things on each platform, so the rows are chosen at compile
  // time. Codes outside the named kinds must fall to Other, and so must 0, which gets no kind of
  // its own.
  const std::pair<std::uint32_t, ErrorCode> cases[] = {
#ifdef _WIN32
      {5, ErrorCode::AccessDenied},         // ERROR_ACCESS_DENIED
      {2, ErrorCode::NotFound},             // ERROR_FILE_NOT_FOUND
      {3, ErrorCode::NotFound},             // ERROR_PATH_NOT_FOUND
      {112, ErrorCode::DiskFull},           // ERROR_DISK_FULL
      {39, ErrorCode::DiskFull},            // ERROR_HANDLE_DISK_FULL
      {32, ErrorCode::SharingViolation},    // ERROR_SHARING_VIOLATION
      {33, ErrorCode::SharingViolation},    // ERROR_LOCK_VIOLATION
      {0, ErrorCode::Other},                // ERROR_SUCCESS
      {4, ErrorCode::Other},                // ERROR_TOO_MANY_OPEN_FILES
      {50, ErrorCode::Other},               // ERROR_NOT_SUPPORTED
      {53, ErrorCode::Other},               // ERROR_BAD_NETPATH
      {80, ErrorCode::Other},               // ERROR_FILE_EXISTS
      {1223, ErrorCode::Other},             // ERROR_CANCELLED
      {13, ErrorCode::Other},               // ERROR_INVALID_DATA (EACCES elsewhere)
      {28, ErrorCode::Other},               // ERROR_OUT_OF_PAPER (ENOSPC elsewhere)
#else
      {EACCES, ErrorCode::AccessDenied},
      {EPERM, ErrorCode::AccessDenied},
      {ENOENT, ErrorCode::NotFound},
      {ENOSPC, ErrorCode::DiskFull},
      {0, ErrorCode::Other},
      {EROFS, ErrorCode::Other},
      {EEXIST, ErrorCode::Other},
      {ENOTDIR, ErrorCode::Other},
      {EIO, ErrorCode::Other},
      {EBUSY, ErrorCode::Other},
      {EXDEV, ErrorCode::Other},
      {5, ErrorCode::Other},  // EIO here, ERROR_ACCESS_DENIED on Windows
#endif
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(platform::system_error_code(code), kind) << code;
    // The same code now goes through system_error, which has to pair the text and the kind of one
    // number. Checking both against the single-purpose functions catches an Error whose two halves
    // disagree.
    const Error error = platform::system_error(code);
    EXPECT_EQ(error.text, platform::system_error_text(code)) << code;
    EXPECT_EQ(error.code, kind) << code;
  }
}

TEST(FileErrorCode, StandardErrorCodes) {
  // An std::error_code is a value plus a category, and the value alone does not decide the kind.
  // On Windows permission_denied has value 13 in the generic category and must give AccessDenied,
  // while 13 in the system category must give Other.
  const std::pair<std::error_code, ErrorCode> cases[] = {
      {std::make_error_code(std::errc::permission_denied), ErrorCode::AccessDenied},
      {std::make_error_code(std::errc::operation_not_permitted), ErrorCode::AccessDenied},
      {std::make_error_code(std::errc::no_such_file_or_directory), ErrorCode::NotFound},
      {std::make_error_code(std::errc::no_space_on_device), ErrorCode::DiskFull},
      {std::make_error_code(std::errc::file_exists), ErrorCode::Other},
      {std::make_error_code(std::errc::not_a_directory), ErrorCode::Other},
      {std::make_error_code(std::errc::io_error), ErrorCode::Other},
      // Other categories whose values happen to be those of EPERM and EINTR.
      {std::make_error_code(std::io_errc::stream), ErrorCode::Other},
      {std::make_error_code(std::future_errc::broken_promise), ErrorCode::Other},
#ifdef _WIN32
      {std::error_code(5, std::system_category()), ErrorCode::AccessDenied},
      {std::error_code(3, std::system_category()), ErrorCode::NotFound},
      {std::error_code(112, std::system_category()), ErrorCode::DiskFull},
      {std::error_code(32, std::system_category()), ErrorCode::SharingViolation},
      {std::error_code(13, std::system_category()), ErrorCode::Other},
#else
      {std::error_code(EACCES, std::system_category()), ErrorCode::AccessDenied},
      {std::error_code(ENOENT, std::system_category()), ErrorCode::NotFound},
      {std::error_code(ENOSPC, std::system_category()), ErrorCode::DiskFull},
      {std::error_code(EIO, std::system_category()), ErrorCode::Other},
#endif
  };
  for (const auto& [ec, kind] : cases) {
    // The category name is printed beside the value because rows of different categories can share
    // a number.
    EXPECT_EQ(platform::error_code_of(ec), kind) << ec.category().name() << " " << ec.value();
    const Error error = platform::file_error(ec);
    EXPECT_EQ(error.text, platform::error_text(ec));
    EXPECT_EQ(error.code, kind) << ec.category().name() << " " << ec.value();
  }
}

// Every file operation hands on the system's code with its text, through the
// layers that add words to the text.
TEST(FileErrorCode, FileOperationsGiveTheCodeWithTheirText) {
  TempDir tmp;
  const fs::path missing = tmp.path() / "missing";
  // Operations that create their file need a path whose parent is absent. Given "missing" itself
  // they could succeed, and the later rows would then find a file there.
  const fs::path in_missing = missing / "file";
  const fs::path to = tmp.path() / "to";

  const auto read = platform::read_file(missing);
  ASSERT_FALSE(read.ok());
  // The text is compared only where the path itself is absent. Below an absent folder Windows can
  // report 3 instead of 2: the kind is still NotFound, but the text differs.
  EXPECT_EQ(read.error(), platform::system_error_text(kNoSuchFile));
  EXPECT_EQ(read.code(), ErrorCode::NotFound);

  // A braced list is evaluated from top to bottom, so these calls run in the order written, and
  // all of them finish before the first check. Each has to fail without creating "missing" or its
  // parent, or the rows after it would test something else.
  const std::pair<const char*, ErrorCode> results[] = {
      {"SharedReadFile::open", platform::SharedReadFile::open(missing).code()},
      {"OutputFile::create", platform::OutputFile::create(in_missing).code()},
      {"OutputFile::open_end", platform::OutputFile::open_end(missing).code()},
      {"append_to_file", platform::append_to_file(in_missing, "x").code()},
      {"write_file_replacing", platform::write_file_replacing(in_missing, "x").code()},
      {"probe_file_creation", platform::probe_file_creation(in_missing).code()},
      {"rename_file", platform::rename_file(missing, to).code()},
      {"move_file", platform::move_file(missing, to).code()},
      {"copy_file_over", platform::copy_file_over(missing, to).code()},
      {"file_stamp", platform::file_stamp(missing).code()},
  };
  for (const auto& [what, code] : results) EXPECT_EQ(code, ErrorCode::NotFound) << what;

  const auto digest = md5_file(missing);
  ASSERT_FALSE(digest.ok());
  // md5_file puts the path and ": " before the system's text. The code has to survive that
  // rewording, which is why the next check looks at it separately.
  EXPECT_EQ(digest.error(), path_utf8(missing) + ": " + platform::system_error_text(kNoSuchFile));
  EXPECT_EQ(digest.code(), ErrorCode::NotFound);

  // What succeeds gives no error at all.
  test::write_file(tmp.path() / "there", "bytes");
  EXPECT_TRUE(platform::read_file(tmp.path() / "there").ok());
  // The rename comes after the read because it takes "there" away from its old name.
  EXPECT_TRUE(platform::rename_file(tmp.path() / "there", to).ok());
}

#ifdef _WIN32
TEST(FileErrorCode, AFileAnotherHandleWritesIsASharingViolation) {
  TempDir tmp;
  const fs::path file = tmp.path() / "held.bin";
  // This handle has to stay open during the second create, since it is what causes the refusal.
  auto first = platform::OutputFile::create(file);  // shares reading and deleting only
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = platform::OutputFile::create(file);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.code(), ErrorCode::SharingViolation) << second.error();
  EXPECT_EQ(second.error(), platform::system_error_text(32));
  // Closing the first handle and creating again shows that the open handle caused the refusal, not
  // the file or its folder.
  first->close();
  EXPECT_TRUE(platform::OutputFile::create(file).ok());
}
#else
// /dev/full refuses every write with ENOSPC.
TEST(FileErrorCode, AFullDiskIsDiskFull) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Opening the device succeeds and only the write is refused, so the test gets past this step
  // before it expects an error.
  auto out = platform::OutputFile::open_end("/dev/full");
  ASSERT_TRUE(out.ok()) << out.error();
  const Status written = out->write_all("x", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.code(), ErrorCode::DiskFull);
  EXPECT_EQ(written.error(), platform::system_error_text(ENOSPC));
  // append_to_file opens and writes in one call. The open is known to work from the check above,
  // so DiskFull here has to be carried out from a later step.
  const Status appended = platform::append_to_file("/dev/full", "x");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.code(), ErrorCode::DiskFull);
}
#endif

// Run as "nobody" over a folder of root's: "kept" in it is root's file, "locked"
// a folder only root may enter.
const bool kFileOperationsDeniedChild = test::register_unprivileged_case("FileOperationsDenied", [] {
  const char* named = std::getenv("KEST_DENIED_FOLDER");
  // ASSERT leaves the lambda at once, so a null pointer never reaches u8path.
  ASSERT_NE(named, nullptr);
  const fs::path folder = u8path(named);
  // The refusal comes from "locked", which this user may not enter, so the permissions of "x"
  // itself play no part.
  const auto read = platform::read_file(folder / "locked" / "x");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), platform::system_error_text(EACCES));
  EXPECT_EQ(read.code(), ErrorCode::AccessDenied);
  // The rows meet different refusals. Creating "new" or renaming "kept" needs write permission on
  // the folder, opening "kept" for writing needs it on the file, and the last two rows are stopped
  // at "locked".
  const std::pair<const char*, ErrorCode> results[] = {
      {"OutputFile::create", platform::OutputFile::create(folder / "new").code()},
      {"OutputFile::open_end", platform::OutputFile::open_end(folder / "kept").code()},
      {"append_to_file", platform::append_to_file(folder / "kept", "x").code()},
      {"write_file_replacing", platform::write_file_replacing(folder / "kept", "x").code()},
      {"probe_file_creation", platform::probe_file_creation(folder / "probe").code()},
      {"rename_file", platform::rename_file(folder / "kept", folder / "renamed").code()},
      {"SharedReadFile::open", platform::SharedReadFile::open(folder / "locked" / "x").code()},
      {"md5_file", md5_file(folder / "locked" / "x").code()},
  };
  for (const auto& [what, code] : results) EXPECT_EQ(code, ErrorCode::AccessDenied) << what;
  std::error_code ec;
  // The overload with an error_code reports the refusal without throwing. It also gives
  // error_code_of a code that comes from std::filesystem and not from the platform layer.
  fs::create_directories(folder / "sub" / "folder", ec);
  EXPECT_EQ(platform::error_code_of(ec), ErrorCode::AccessDenied) << ec.message();
});

TEST(FileErrorCode, WhatTheSystemRefusesIsAccessDenied) {
#ifdef _WIN32
  GTEST_SKIP() << "an unprivileged user is a POSIX uid here";
#else
  // Root is needed to own the folder while another user tries it. Root itself is normally not held
  // back by permission bits, so the operations have to run in the unprivileged child.
  if (!platform::process_is_elevated()) GTEST_SKIP() << "needs root to make a folder that another user may not write";
  TempDir tmp;
  // The child must be able to pass through the temporary folder. If it were shut out here, its
  // calls would fail with EACCES before reaching the folder under test, and the checks would pass
  // for the wrong reason.
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path folder = tmp.path() / "owned-by-root";
  fs::create_directories(folder / "locked");
  // This is mode 0755: others get read (4) and enter (1) but not write (2). Setting it outright
  // keeps the process's umask from deciding the result.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // Mode 0700 leaves others no way in. Root can still write "x" inside it below.
  fs::permissions(folder / "locked", fs::perms::owner_all);
  test::write_file(folder / "kept", "root's file");
  test::write_file(folder / "locked" / "x", "root's file");
  bool passed = false;
  // The path travels to the child as UTF-8 in the environment, and the child turns it back with
  // u8path. The child's verdict arrives in passed, and its output is shown if it failed.
  const std::string out = test::run_unprivileged_case("FileOperationsDenied",
                                                      {{"KEST_DENIED_FOLDER", path_utf8(folder)}}, passed, tmp.path());
  EXPECT_TRUE(passed) << out;
  // The child sees only error codes. Reading "kept" back here shows that the refused appends,
  // replacement and rename did not change or move it.
  EXPECT_EQ(test::read_file(folder / "kept"), "root's file");
#endif
}

TEST(CancelledError, ReadingAndCheckingStopWithTheCodeCancelled) {
  const Error error = cancelled_error();
  EXPECT_EQ(error.text, CANCELLED);
  EXPECT_EQ(error.code, ErrorCode::Cancelled);

  TempDir tmp;
  test::write_file(tmp.path() / "a.bin", test::random_bytes(300000, 3));
  // The digest is taken from the file itself, so the manifest entry used below matches and
  // cancelling is the only reason left for the check to fail.
  const std::string md5 = md5_file(tmp.path() / "a.bin").value();
  // With a token nobody cancelled the same file hashes, so the failure below comes from the token.
  EXPECT_TRUE(md5_file_stamped(tmp.path() / "a.bin", CancelToken{}).ok());

  CancelToken cancel;
  // The token is cancelled before any work starts, so the result does not depend on timing.
  cancel.cancel();
  const auto digest = md5_file_stamped(tmp.path() / "a.bin", cancel);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.code(), ErrorCode::Cancelled);
  // The text is exactly CANCELLED, without the path that md5_file puts before a system error.
  EXPECT_EQ(digest.error(), CANCELLED);

  CheckOptions options;
  // cancel() was called before this copy, so the test does not rely on copies of a token sharing
  // their state.
  options.cancel = cancel;
  // A cancelled check has to come back as a failed result, not as a report on the files, even
  // though "a.bin" is present and matches its entry.
  const auto checked = check_files(tmp.path(), {ManifestEntry{"a.bin", md5}}, options);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.code(), ErrorCode::Cancelled);
  EXPECT_EQ(checked.error(), CANCELLED);
}

}  // namespace
}  // namespace kest
