// Files written from the start or after their end, and appending one file to
// another (the assembly of a ranged download).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/output_file.h"
#include "platform/shared_read.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 509) & 0xff);
  return s;
}

// The rest of the source (after what was already read from it) lands after
// what the target holds, whatever the buffer.
TEST(OutputFileAppend, CopiesTheRestOfTheSourceAfterTheTargetsEnd) {
  test::TempDir tmp;
  const std::string source = pattern(1024 * 1024 + 3);
  test::write_file(tmp.path() / "part", source);
  for (std::size_t buffer : {std::size_t{1}, std::size_t{8192}, std::size_t{1} << 20}) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    const fs::path target = tmp.path() / "whole";
    test::write_file(target, "head");
    auto in = platform::SharedReadFile::open(tmp.path() / "part");
    ASSERT_TRUE(in.ok()) << in.error();
    char skipped[5];
    auto first = in->read(skipped, sizeof skipped);
    ASSERT_TRUE(first.ok() && first.value() == 5);
    {
      auto out = platform::OutputFile::open_end(target);
      ASSERT_TRUE(out.ok()) << out.error();
      auto copied = out->append_from(*in, buffer);
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(copied.value(), source.size() - 5);
    }
    EXPECT_TRUE(test::read_file(target) == "head" + source.substr(5));
  }
}

TEST(OutputFileAppend, EmptySourceCopiesNothing) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "empty", "");
  auto in = platform::SharedReadFile::open(tmp.path() / "empty");
  auto out = platform::OutputFile::create(tmp.path() / "out");
  ASSERT_TRUE(in.ok() && out.ok());
  auto copied = out->append_from(*in, 8192);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(copied.value(), 0u);
}

TEST(OutputFileOpenEnd, MissingFileIsAnErrorAndNothingIsCreated) {
  test::TempDir tmp;
  auto out = platform::OutputFile::open_end(tmp.path() / "absent");
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(out.error().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

#ifndef _WIN32
// A target that takes no bytes: the system's text comes back.
TEST(OutputFileAppend, WriteFailureGivesTheSystemText) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "part", pattern(100000));
  auto in = platform::SharedReadFile::open(tmp.path() / "part");
  auto out = platform::OutputFile::create("/dev/full");
  ASSERT_TRUE(in.ok() && out.ok());
  auto copied = out->append_from(*in, 8192);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), std::strerror(ENOSPC));
}
#endif

}  // namespace
}  // namespace kest
