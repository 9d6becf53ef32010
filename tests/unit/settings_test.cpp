// The settings record: the strict reader, normalisation, the writer, and load/save
// through real files in a temporary launcher data folder.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "deploy_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// What a load gives for a file that is rejected or empty: the defaults after
// normalisation, so serverIp is the Russia mirror's address.
LauncherSettings normalized_defaults() {
  // Normalisation leaves the other defaults alone: "9080" and "RustClient.exe" are not blank and
  // "http" is a scheme it accepts. The address is the one field to adjust here, and
  // default_settings() keeps Mirror::ru, so it becomes the ru address.
  LauncherSettings s = default_settings();
  s.serverIp = deploy::MIRROR_RU_ADDRESS;
  return s;
}

// Directory iteration has no defined order, so the result is only fit to compare with a list of at
// most one name, as the tests below do. The iterator throws when the folder does not exist, which
// fails the calling test.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(path_utf8(e.path().filename()));
  return names;
}

// Points the launcher data folder into a fresh temporary folder (a Cyrillic name, so
// the UTF-8 <-> native path handling is on the way) and clears every other root.
class SettingsFiles : public ::testing::Test {
 protected:
  // The order of these members matters: local is built from tmp, and local_env from local. Members
  // are destroyed in reverse, so the environment overrides end before the temporary folder does.
  TempDir tmp;
  // Only the path is built here. The folder itself stays missing until a test or the launcher code
  // makes it, and NoAppDataAtAll relies on that.
  fs::path local = tmp.path() / u8path("Локальные данные");
  ScopedEnv local_env{"LOCALAPPDATA", path_utf8(local)};
  ScopedEnv app_env{"APPDATA", std::nullopt};
  ScopedEnv xdg_env{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home_env{"HOME", std::nullopt};

  // The expected paths are put together by hand instead of asking settings_path(), so a change of
  // folder or file name in the launcher shows up as a failing test.
  fs::path data_folder() const { return local / "KestLauncher"; }
  fs::path config() const { return data_folder() / "config.json"; }
  // The data folder has to be made first, because a test calls this before any load or save has
  // had a chance to create it.
  void write_config(const std::string& bytes) {
    fs::create_directories(data_folder());
    test::write_file(config(), bytes);
  }
};

// ---- defaults and addresses -----------------------------------------------------------

TEST(SettingsDefaults, EveryFieldHasItsDefault) {
  // The literal values are written out on purpose: changing a default has to be a deliberate edit
  // in both places. The serverIp here is the address before normalisation, which load_settings()
  // returns when there is no file.
  const LauncherSettings s = default_settings();
  EXPECT_EQ(s.mirror, Mirror::ru);
  EXPECT_EQ(s.serverIp, deploy::DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(s.serverPort, "9080");
  EXPECT_EQ(s.scheme, "http");
  EXPECT_EQ(s.gameExe, "RustClient.exe");
  EXPECT_EQ(s.gameDir, "");
  EXPECT_EQ(s.launchArgs, "");
  EXPECT_EQ(s.language, Language::ru);
  EXPECT_EQ(s.discord, deploy::DISCORD_URL);
  EXPECT_EQ(s.telegram, deploy::TELEGRAM_URL);
  EXPECT_EQ(s.vk, deploy::VK_URL);
  EXPECT_EQ(s.shop, deploy::SHOP_URL);
}

// The expected records below use the deploy constants for serverIp, so this pairing is what links
// them to mirror_address().
TEST(SettingsDefaults, MirrorAddressBelongsToItsMirror) {
  EXPECT_EQ(mirror_address(Mirror::ru), deploy::MIRROR_RU_ADDRESS);
  EXPECT_EQ(mirror_address(Mirror::nl), deploy::MIRROR_NL_ADDRESS);
}

// ---- the file table: file text -> loaded record -----------------------------------------

enum class Outcome {
  Accepted,      // parsed; the record is the defaults with `edit` applied
  Rejected,      // parse error: the normalised defaults
  // The expected record differs from that of Rejected only in where serverIp comes from:
  // DEFAULT_SERVER_ADDRESS here, the ru mirror's address there.
  NotUtf8,       // refused before parsing: the plain defaults
};

struct FileCase {
  // This becomes the last part of the test name, so it must be unique in the table and use only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::string and not a C string, because a case may hold a NUL byte: NulAfterObject is three
  // bytes long, and a plain literal would be cut to "{}".
  std::string text;
  Outcome outcome;
  // It is applied to the defaults after normalisation, so a case that changes the mirror must also
  // set serverIp. When left empty, the file is expected to change nothing; calling an empty
  // std::function throws, so the test checks it first.
  std::function<void(LauncherSettings&)> edit = {};
};

// GoogleTest uses this operator to print the parameter. It would otherwise fall back to dumping
// the bytes of the struct, which says nothing about which case failed.
std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.name; }

// An unknown member holding `depth` nested arrays, `missing` of them left unclosed.
std::string nested(std::size_t depth, std::size_t missing = 0) {
  // For example, nested(2, 1) gives {"deep":[[],"vk":"v"}, with one bracket left open. The vk
  // member after the arrays shows that reading goes on correctly once the value has been skipped.
  // Keep missing no larger than depth: the subtraction is unsigned and would wrap to a huge
  // length.
  return "{\"deep\":" + std::string(depth, '[') + std::string(depth - missing, ']') + ",\"vk\":\"v\"}";
}

const FileCase kFileCases[] = {
    // Shape of the file.
    {"EmptyObject", "{}", Outcome::Accepted},
    {"EmptyFile", "", Outcome::Rejected},
    {"OnlyWhitespace", " \r\n\t ", Outcome::Rejected},
    {"ByteOrderMark", "\xEF\xBB\xBF{}", Outcome::Rejected},
    {"LeadingJsonWhitespace", " \t\r\n{\"vk\":\"v\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.vk = "v"; }},
    {"LeadingFormFeedIsNotJsonWhitespace", "\f{}", Outcome::Rejected},
    {"LeadingNoBreakSpaceIsNotJsonWhitespace", "\xC2\xA0{}", Outcome::Rejected},
    {"CrLfLines", "{\r\n  \"gameDir\": \"D:\\\\Rust\"\r\n}\r\n", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameDir = "D:\\Rust"; }},
    {"TrailingWhitespace", "{} \n\t\r", Outcome::Accepted},
    {"TextAfterObject", "{} x", Outcome::Rejected},
    {"SecondObject", "{}{}", Outcome::Rejected},
    {"ExtraClosingBrace", "{}}", Outcome::Rejected},
    {"NulAfterObject", std::string("{}\0", 3), Outcome::Rejected},
    {"TopLevelString", "\"ru\"", Outcome::Rejected},
    {"TopLevelNull", "null", Outcome::Rejected},
    {"TopLevelNumber", "42", Outcome::Rejected},
    {"UnclosedObject", "{\"vk\":\"v\"", Outcome::Rejected},
    {"TrailingComma", "{\"vk\":\"v\",}", Outcome::Rejected},
    {"MissingColon", "{\"vk\" \"v\"}", Outcome::Rejected},
    {"SingleQuotes", "{'vk':'v'}", Outcome::Rejected},
    {"UnquotedKey", "{vk:\"v\"}", Outcome::Rejected},
    {"AnyMemberOrder",
     "{\"shop\":\"s\",\"language\":\"en\",\"gameExe\":\"g.exe\",\"mirror\":\"nl\",\"launchArgs\":\"-a\"}",
     Outcome::Accepted,
     [](LauncherSettings& s) {
       s.shop = "s";
       s.language = Language::en;
       s.gameExe = "g.exe";
       s.mirror = Mirror::nl;
       // The file has no serverIp member at all, yet the expected address changes, because
       // normalisation derives it from the mirror.
       s.serverIp = deploy::MIRROR_NL_ADDRESS;
       s.launchArgs = "-a";
     }},
    {"MissingKeysKeepTheirDefaultsOthersKept", "{\"gameDir\":\"C:\\\\Games\\\\Rust\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameDir = "C:\\Games\\Rust"; }},

    // serverIp follows the mirror, whatever the file says.
    {"MirrorNlReplacesServerIp", "{\"mirror\":\"nl\",\"serverIp\":\"10.9.8.7\"}", Outcome::Accepted,
     [](LauncherSettings& s) {
       s.mirror = Mirror::nl;
       s.serverIp = deploy::MIRROR_NL_ADDRESS;
     }},
    {"MirrorRuReplacesServerIp", "{\"mirror\":\"ru\",\"serverIp\":\"\"}", Outcome::Accepted},

    // serverPort.
    {"PortAsNumber", "{\"serverPort\":9080}", Outcome::Rejected},
    {"PortBlanks", "{\"serverPort\":\"   \"}", Outcome::Accepted},
    {"PortEmpty", "{\"serverPort\":\"\"}", Outcome::Accepted},
    {"PortUnicodeBlanks", "{\"serverPort\":\"\\u00a0\xE3\x80\x80\\u2028\"}", Outcome::Accepted},
    {"PortOtherTextKeptAsIs", "{\"serverPort\":\" 8080 \"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.serverPort = " 8080 "; }},
    {"PortNonNumericKept", "{\"serverPort\":\"abc\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.serverPort = "abc"; }},

    // scheme.
    {"SchemeHttpsKept", "{\"scheme\":\"https\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.scheme = "https"; }},
    {"SchemeHttpsCapitals", "{\"scheme\":\"HTTPS\"}", Outcome::Accepted},
    {"SchemeHttpsPadded", "{\"scheme\":\" https\"}", Outcome::Accepted},
    {"SchemeOther", "{\"scheme\":\"ftp\"}", Outcome::Accepted},

    // gameExe.
    {"GameExeEmpty", "{\"gameExe\":\"\"}", Outcome::Accepted},
    {"GameExeUnicodeBlanks", "{\"gameExe\":\"\\t\xE2\x80\xA8\xE1\x9A\x80\"}", Outcome::Accepted},
    {"GameExeZeroWidthSpaceIsNotBlank", "{\"gameExe\":\"\xE2\x80\x8B\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameExe = "\xE2\x80\x8B"; }},
    {"GameExePaddedKeptUntrimmed", "{\"gameExe\":\" Rust.exe \"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameExe = " Rust.exe "; }},

    // Enumerations.
    {"LanguageEn", "{\"language\":\"en\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.language = Language::en; }},
    {"LanguageUnknownLosesGameDir", "{\"gameDir\":\"D:\\\\Rust\",\"language\":\"de\"}", Outcome::Rejected},
    {"LanguageCapitals", "{\"language\":\"EN\"}", Outcome::Rejected},
    {"LanguageNl", "{\"language\":\"nl\"}", Outcome::Rejected},
    {"MirrorUnknown", "{\"gameDir\":\"D:\\\\Rust\",\"mirror\":\"de\"}", Outcome::Rejected},
    {"MirrorCapitals", "{\"mirror\":\"NL\"}", Outcome::Rejected},
    {"MirrorEn", "{\"mirror\":\"en\"}", Outcome::Rejected},
    {"MirrorAsNumber", "{\"mirror\":1}", Outcome::Rejected},

    // Wrong JSON types where text is expected.
    {"NullText", "{\"gameDir\":null}", Outcome::Rejected},
    {"BoolText", "{\"vk\":true}", Outcome::Rejected},
    {"ArrayText", "{\"shop\":[\"s\"]}", Outcome::Rejected},
    {"ObjectText", "{\"launchArgs\":{}}", Outcome::Rejected},

    // Keys.
    {"KeysAreCaseSensitive", "{\"GameDir\":\"x\",\"MIRROR\":\"zz\"}", Outcome::Accepted},
    {"UnknownKeysSkippedWhateverTheValue",
     "{\"extra\":{\"a\":[1,{\"b\":null}],\"c\":true},\"gameDir\":\"X\",\"zzz\":[[],[{}]],"
     "\"n\":-1.5e+3,\"z\":0,\"f\":false,\"s\":\"\\u00e9\"}",
     Outcome::Accepted, [](LauncherSettings& s) { s.gameDir = "X"; }},
    {"DuplicateKnownKey", "{\"gameDir\":\"a\",\"gameDir\":\"a\"}", Outcome::Rejected},
    {"DuplicateKnownKeyThroughEscape", "{\"mirror\":\"ru\",\"mi\\u0072ror\":\"ru\"}", Outcome::Rejected},
    {"EscapedKnownKeyMatches", "{\"game\\u0044ir\":\"x\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameDir = "x"; }},
    // Duplicates are only looked for among the twelve keys of the record: an unknown
    // member, and everything inside a skipped value, is only checked for syntax.
    {"DuplicateUnknownKey", "{\"x\":1,\"x\":2,\"vk\":\"v\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.vk = "v"; }},
    {"DuplicateInsideSkippedValue", "{\"x\":{\"a\":1,\"a\":2},\"vk\":\"v\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.vk = "v"; }},
    {"KnownKeysInsideSkippedValueAreNotFields", "{\"x\":{\"mirror\":\"bad\",\"mirror\":\"nl\"}}",
     Outcome::Accepted},
    {"SyntaxErrorInsideSkippedValue", "{\"x\":{\"a\" 1},\"vk\":\"v\"}", Outcome::Rejected},
    {"BadNumberLeadingZero", "{\"x\":01}", Outcome::Rejected},
    {"BadNumberBareDot", "{\"x\":1.}", Outcome::Rejected},
    {"BadNumberPlus", "{\"x\":+1}", Outcome::Rejected},
    {"BadNumberExponent", "{\"x\":1e}", Outcome::Rejected},
    {"BadLiteral", "{\"x\":nul}", Outcome::Rejected},
    {"UnclosedSkippedArray", "{\"x\":[1,2}", Outcome::Rejected},
    {"MismatchedBrackets", "{\"x\":[{]}}", Outcome::Rejected},
    {"DeeplyNestedSkippedValue", nested(200000), Outcome::Accepted, [](LauncherSettings& s) { s.vk = "v"; }},
    {"DeeplyNestedUnbalanced", nested(200000, 1), Outcome::Rejected},

    // Strings.
    {"EscapesDecoded", "{\"launchArgs\":\"\\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0001\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.launchArgs = "\"q\" \\ / \b\f\n\r\t \x01"; }},
    {"NonAsciiAsIs", "{\"gameDir\":\"C:\\\\Игры\\\\Rust 🎮\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.gameDir = "C:\\Игры\\Rust 🎮"; }},
    {"SurrogatePair", "{\"vk\":\"\\ud83c\\udfae\\u0416\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.vk = "🎮Ж"; }},
    {"EscapedNul", "{\"vk\":\"a\\u0000b\"}", Outcome::Accepted,
     [](LauncherSettings& s) { s.vk = std::string("a\0b", 3); }},
    {"LoneHighSurrogate", "{\"vk\":\"\\ud83c\"}", Outcome::Rejected},
    {"LoneLowSurrogate", "{\"vk\":\"\\udfae\"}", Outcome::Rejected},
    {"HighSurrogateThenNonSurrogate", "{\"vk\":\"\\ud83c\\u0041\"}", Outcome::Rejected},
    {"UnknownEscape", "{\"vk\":\"\\x41\"}", Outcome::Rejected},
    {"ShortUnicodeEscape", "{\"vk\":\"\\u41\"}", Outcome::Rejected},
    {"RawControlCharacter", "{\"vk\":\"a\tb\"}", Outcome::Rejected},
    {"UnclosedString", "{\"vk\":\"abc}", Outcome::Rejected},

    // Bytes that are not UTF-8.
    {"InvalidUtf8InValue", "{\"gameDir\":\"C:\\\\\xC8\xE3\xF0\xFB\"}", Outcome::NotUtf8},
    {"OverlongSlash", "{\"vk\":\"\xC0\xAF\"}", Outcome::NotUtf8},
    {"EncodedSurrogate", "{\"vk\":\"\xED\xA0\x80\"}", Outcome::NotUtf8},
    {"BeyondU10FFFF", "{\"vk\":\"\xF4\x90\x80\x80\"}", Outcome::NotUtf8},
    {"CutShortSequence", "{\"vk\":\"\xE2\x82\"}", Outcome::NotUtf8},
    {"InvalidUtf8InSkippedValue", "{\"x\":\"\xFF\",\"vk\":\"v\"}", Outcome::NotUtf8},

    // The array form: up to twelve values in key order.
    {"EmptyArray", "[]", Outcome::Accepted},
    {"ArrayPrefix", "[\"nl\",\"1.2.3.4\",\"7000\",\"https\",\"g.exe\",\"D:\\\\R\",\"-x\",\"en\"]",
     Outcome::Accepted,
     [](LauncherSettings& s) {
       // Eight values fill the first eight keys, mirror to language. The four links after them are
       // not in the array and keep their defaults, so the edit does not mention them.
       s.mirror = Mirror::nl;
       s.serverIp = deploy::MIRROR_NL_ADDRESS;
       s.serverPort = "7000";
       s.scheme = "https";
       s.gameExe = "g.exe";
       s.gameDir = "D:\\R";
       s.launchArgs = "-x";
       s.language = Language::en;
     }},
    {"ArrayAllTwelve",
     " [ \"ru\", \"ip\", \"1\", \"http\", \"e\", \"d\", \"a\", \"ru\", \"dc\", \"tg\", \"vk\", \"sh\" ] ",
     Outcome::Accepted,
     [](LauncherSettings& s) {
       // Elements missing from this edit end up equal to the defaults: both "ru" values and "http"
       // are the defaults already, and "ip" is overwritten by the ru mirror's address.
       s.serverPort = "1";
       s.gameExe = "e";
       s.gameDir = "d";
       s.launchArgs = "a";
       s.discord = "dc";
       s.telegram = "tg";
       s.vk = "vk";
       s.shop = "sh";
     }},
    {"ArrayThirteen",
     "[\"ru\",\"ip\",\"1\",\"http\",\"e\",\"d\",\"a\",\"ru\",\"dc\",\"tg\",\"vk\",\"sh\",\"x\"]",
     Outcome::Rejected},
    {"ArrayWrongType", "[\"ru\",null]", Outcome::Rejected},
    {"ArrayNumberPort", "[\"ru\",\"ip\",9080]", Outcome::Rejected},
    {"ArrayBadMirror", "[\"xx\"]", Outcome::Rejected},
    {"ArrayBadLanguage", "[\"ru\",\"\",\"\",\"\",\"\",\"\",\"\",\"de\"]", Outcome::Rejected},
    {"ArrayNested", "[[\"ru\"]]", Outcome::Rejected},
    {"ArrayTrailingComma", "[\"ru\",]", Outcome::Rejected},
    {"ArrayTextAfter", "[\"ru\"] []", Outcome::Rejected},
};

// SettingsFiles already derives from ::testing::Test, so only the parameter interface is added.
// Using TestWithParam instead would bring in a second Test base and make the class ambiguous.
class SettingsFileTable : public SettingsFiles, public ::testing::WithParamInterface<FileCase> {};

// Each case is checked twice, first through parse_settings() on the text in memory and then
// through load_settings() on a real file. The first shows whether the text was accepted, which the
// loaded record alone cannot tell when it equals the defaults.
TEST_P(SettingsFileTable, LoadsAsExpected) {
  const FileCase& c = GetParam();
  LauncherSettings expected = c.outcome == Outcome::NotUtf8 ? default_settings() : normalized_defaults();
  if (c.edit) c.edit(expected);

  // The pure reader agrees on acceptance (so "defaults" is never a coincidence).
  const auto parsed = parse_settings(c.text);
  // NotUtf8 texts must be refused by the reader as well; the two kinds of refusal only part ways
  // in the record that load_settings() returns. The conditional asks for the error text only when
  // there is one.
  EXPECT_EQ(parsed.ok(), c.outcome == Outcome::Accepted) << (parsed.ok() ? "" : parsed.error());
  if (!parsed.ok()) {
    EXPECT_FALSE(parsed.error().empty());
  }

  write_config(c.text);
  // The whole record is compared, so a rejected file must not leak the fields read before the
  // error: LanguageUnknownLosesGameDir has a valid gameDir ahead of the bad language and still has
  // to give an empty one.
  EXPECT_EQ(load_settings(), expected);
  // A rejected file stays untouched until the next save.
  EXPECT_EQ(test::read_file(config()), c.text);
}

// The generator names each test after its case instead of its index, so adding a case in the
// middle of the table does not rename those after it.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsFileTable, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---- reader and normalisation as separate steps ------------------------------------------

TEST(SettingsParse, KeepsTheFileValuesUntilNormalised) {
  // All four fields that normalisation can change start with a value it has to replace, so the
  // checks before and after the call show which step does the work.
  auto parsed = parse_settings(
      "{\"mirror\":\"nl\",\"serverIp\":\"10.0.0.9\",\"serverPort\":\" \",\"scheme\":\"HTTPS\","
      "\"gameExe\":\"\"}");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  LauncherSettings s = *parsed;
  EXPECT_EQ(s.serverIp, "10.0.0.9");
  EXPECT_EQ(s.serverPort, " ");
  EXPECT_EQ(s.scheme, "HTTPS");
  EXPECT_EQ(s.gameExe, "");

  // The scheme is compared exactly, so "HTTPS" is not taken as https but falls back to "http". The
  // file's address gives way to that of the nl mirror, and the blank port and empty executable
  // name get their defaults.
  normalize_settings(s);
  EXPECT_EQ(s.serverIp, deploy::MIRROR_NL_ADDRESS);
  EXPECT_EQ(s.serverPort, "9080");
  EXPECT_EQ(s.scheme, "http");
  EXPECT_EQ(s.gameExe, "RustClient.exe");

  // A second pass must change nothing: a normalised record that is saved is normalised again on
  // the next load, and would otherwise drift with each start.
  LauncherSettings again = s;
  normalize_settings(again);
  EXPECT_EQ(again, s);
}

// Every Unicode white-space character counts as blank; look-alikes that are not white
// space (zero-width space, word joiner, BOM) do not; a stray byte is never blank.
TEST(SettingsNormalize, UnicodeWhiteSpaceIsBlank) {
  // The range U+2000 to U+200A is sampled at both ends and at U+2005; the others are listed one by
  // one. Several take two or three bytes in UTF-8, so a test for blanks that looks at single bytes
  // would miss them.
  const char* blanks[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                          "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* b : blanks) {
    LauncherSettings s = default_settings();
    // A space followed by the character twice makes the check walk over the whole text, stepping
    // by full UTF-8 sequences of different lengths. gameExe covers the character on its own.
    s.serverPort = std::string(" ") + b + b;
    s.gameExe = b;
    normalize_settings(s);
    EXPECT_EQ(s.serverPort, "9080") << "blank " << ::testing::PrintToString(std::string(b));
    EXPECT_EQ(s.gameExe, "RustClient.exe") << "blank " << ::testing::PrintToString(std::string(b));
  }
  // These sit close to real blanks. U+200B comes right after U+200A, and the lone bytes 0xA0 and
  // 0xC2 are the two halves of a no-break space. 0x1C is a control character outside the blank
  // range 0x09 to 0x0D.
  const char* not_blanks[] = {"\xE2\x80\x8B", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\x1C", "\xA0", "\xC2", "x"};
  for (const char* b : not_blanks) {
    LauncherSettings s = default_settings();
    // One character that is not blank keeps the whole text, including the spaces around it:
    // normalisation either replaces a field or leaves it as it is, and does not trim.
    s.serverPort = std::string(" ") + b + " ";
    s.gameExe = b;
    normalize_settings(s);
    EXPECT_EQ(s.serverPort, std::string(" ") + b + " ") << ::testing::PrintToString(std::string(b));
    EXPECT_EQ(s.gameExe, b) << ::testing::PrintToString(std::string(b));
  }
}

TEST(SettingsNormalize, OnlyTheListedFieldsChange) {
  // Each field gets a value other than its default, so a reset to the default would show. Blank
  // folders, arguments and links are valid content and must survive, unlike a blank port or
  // executable name.
  LauncherSettings s;
  s.mirror = Mirror::nl;
  s.serverIp = "x";
  s.serverPort = "p";
  s.scheme = "https";
  s.gameExe = "g";
  s.gameDir = "  ";
  s.launchArgs = "  ";
  s.language = Language::en;
  s.discord = "";
  s.telegram = " ";
  s.vk = "";
  s.shop = "";
  // The copy is taken before the call, so the one change made to it, serverIp, is the one
  // difference allowed.
  LauncherSettings expected = s;
  expected.serverIp = deploy::MIRROR_NL_ADDRESS;
  normalize_settings(s);
  EXPECT_EQ(s, expected);
}

// ---- the writer ---------------------------------------------------------------------------

TEST(SettingsWriter, DefaultsGiveTheFourteenLineLayout) {
  // Key order, the two-space indent and the missing final newline are all part of the expected
  // text. The keys stand in the same order as the values of the array form.
  const std::string expected = std::string("{\n") +
                               "  \"mirror\": \"ru\",\n" +
                               "  \"serverIp\": \"" + deploy::DEFAULT_SERVER_ADDRESS + "\",\n" +
                               "  \"serverPort\": \"9080\",\n" +
                               "  \"scheme\": \"http\",\n" +
                               "  \"gameExe\": \"RustClient.exe\",\n" +
                               "  \"gameDir\": \"\",\n" +
                               "  \"launchArgs\": \"\",\n" +
                               "  \"language\": \"ru\",\n" +
                               "  \"discord\": \"" + deploy::DISCORD_URL + "\",\n" +
                               "  \"telegram\": \"" + deploy::TELEGRAM_URL + "\",\n" +
                               "  \"vk\": \"" + deploy::VK_URL + "\",\n" +
                               "  \"shop\": \"" + deploy::SHOP_URL + "\"\n" +
                               "}";
  const std::string text = serialize_settings(default_settings());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);  // 14 lines, none after "}"
}

TEST(SettingsWriter, EscapesOnlyWhatJsonRequires) {
  LauncherSettings s = default_settings();
  s.mirror = Mirror::nl;
  s.language = Language::en;
  s.gameDir = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Rust";
  s.launchArgs = "-name \"Игрок 1\" +connect 127.0.0.1:28015\n\t\x01\x1f\x7f/\r\b\f";
  s.shop = "https://магазин.example.invalid/путь?q=1&r=2";
  const std::string text = serialize_settings(s);

  EXPECT_NE(text.find("  \"mirror\": \"nl\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"language\": \"en\",\n"), std::string::npos) << text;
  // Each backslash of the field is doubled in the file and doubled once more in this literal,
  // hence four in a row.
  EXPECT_NE(text.find("  \"gameDir\": \"C:\\\\Program Files (x86)\\\\Steam\\\\steamapps\\\\common\\\\Rust\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"launchArgs\": \"-name \\\"Игрок 1\\\" +connect 127.0.0.1:28015\\n\\t\\u0001\\u001f"
                      "\x7f/\\r\\b\\f\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"shop\": \"https://магазин.example.invalid/путь?q=1&r=2\"\n}"), std::string::npos) << text;
  // The reader rejects a leading byte order mark, so writing one would make the next load fall
  // back to the defaults and lose the saved settings.
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  // The line break inside launchArgs is written as an escape, so it adds no line to the file and
  // the count stays the same as for the defaults.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);

  auto back = parse_settings(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // The text is parsed without being normalised, so the record must match exactly, even though its
  // serverIp is still the default address while the mirror is nl.
  EXPECT_EQ(*back, s);
}

// The round trip goes through parse_settings() alone. With load_settings(), normalisation would
// refill the empty port and executable name of the odd record and the comparison would fail.
TEST(SettingsWriter, ParseOfSerializeIsIdentity) {
  std::vector<LauncherSettings> records;
  records.push_back(default_settings());
  records.push_back(normalized_defaults());
  LauncherSettings odd;  // every text empty, enumerations at their second value
  odd.mirror = Mirror::nl;
  odd.language = Language::en;
  records.push_back(odd);
  LauncherSettings all = default_settings();
  std::string every_control;
  // This collects 0x01 to 0x1F. NUL is added separately with an explicit length, since a string
  // built from "\0" without one would be empty.
  for (char c = 1; c < 0x20; ++c) every_control += c;
  all.launchArgs = std::string("\0", 1) + every_control + "\"\\/";
  // The trailing backslash stands right before the closing quote in the file. If it were not
  // doubled, it would escape that quote and the string would run on into the next member.
  all.gameDir = "D:\\Игры\\Rust\\";
  // A line separator and a byte order mark within a value are ordinary text; the mark is only
  // refused at the start of the file.
  all.discord = "🎮 \xE2\x80\xA8 \xEF\xBB\xBF";
  records.push_back(all);

  for (const LauncherSettings& r : records) {
    auto back = parse_settings(serialize_settings(r));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r);
  }
}

// Text that is not UTF-8 (it cannot come from the file, but a record is only text in
// memory) is written as U+FFFD, so the saved file still loads.
TEST(SettingsWriter, StrayBytesBecomeReplacementCharacters) {
  LauncherSettings s = default_settings();
  s.gameDir = "C:\\\xC8\xE3\xF0\xFB";
  const std::string text = serialize_settings(s);
  auto back = parse_settings(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // None of the four stray bytes forms a valid sequence with the next, so each becomes its own
  // U+FFFD: four bytes in, four replacement characters of three bytes each out. The same bytes
  // left raw would make the reader refuse the file, as InvalidUtf8InValue shows.
  EXPECT_EQ(back->gameDir, "C:\\\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back->vk, s.vk);
}

// ---- load and save through real files ----------------------------------------------------

TEST_F(SettingsFiles, NoFileGivesDefaultsAndLoadCreatesNoFile) {
  // A missing file gives the plain defaults without normalisation, so serverIp is the default
  // address and not the mirror's. This is unlike an empty file, which is a parse error and gives
  // the normalised record.
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(load_settings().serverIp, deploy::DEFAULT_SERVER_ADDRESS);
  // The data folder is made on load, but config.json only by a save.
  EXPECT_TRUE(fs::is_directory(data_folder()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(folder_entries(data_folder()).empty());
}

TEST_F(SettingsFiles, PathIsConfigJsonInTheDataFolder) {
  auto path = settings_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, config());
}

TEST_F(SettingsFiles, AppDataWhenLocalAppDataIsMissing) {
  const fs::path roaming = tmp.path() / "Roaming";
  // These override the fixture's variables for this test only. Being locals, they are destroyed
  // before the fixture's own ScopedEnv members.
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ScopedEnv roaming_env("APPDATA", path_utf8(roaming));
  // Starting from the normalised record is needed for the last check: load_settings() sets
  // serverIp from the mirror, so a record with another address would not come back equal.
  LauncherSettings s = normalized_defaults();
  s.gameDir = "E:\\Rust";
  ASSERT_TRUE(save_settings(s).ok());
  // The test never creates the Roaming folder, so the save has to make it along with KestLauncher
  // inside it.
  EXPECT_EQ(test::read_file(roaming / "KestLauncher" / "config.json"), serialize_settings(s));
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFiles, SaveWritesTheWholeRecordAndLoadReadsItBack) {
  LauncherSettings s = default_settings();
  s.mirror = Mirror::nl;
  // The address must match the mirror, or the load at the end would replace it and the records
  // would differ.
  s.serverIp = mirror_address(Mirror::nl);
  s.scheme = "https";
  s.gameDir = "D:\\Игры\\Rust \"new\"";
  s.launchArgs = "-high\t-maxMem=16384";
  s.language = Language::en;
  // An empty link is a valid choice: it has to come back empty and not as the default shop
  // address.
  s.shop = "";

  const Status saved = save_settings(s);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(test::read_file(config()), serialize_settings(s));
  // The file must be the only entry, so a temporary file left by the save would show up here.
  EXPECT_EQ(folder_entries(data_folder()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(load_settings(), s);
}

// The mirror button, pressed for the mirror already selected: the record is saved again
// with serverIp and serverPort reset, over the file that was there, and the temporary
// sibling does not stay behind.
TEST_F(SettingsFiles, SaveReplacesAnExistingFileAndLeavesNoTemporary) {
  // The old file is much longer than the new one because of the 5000 characters in junk, so
  // leftovers from an overwrite without truncation would show. Since junk is not a key of the
  // record, it is dropped on load and the save does not write it back.
  write_config("{\"mirror\":\"nl\",\"serverPort\":\"1234\",\"gameDir\":\"D:\\\\Rust\",\"junk\":\"" +
               std::string(5000, 'x') + "\"}");
  LauncherSettings s = load_settings();
  ASSERT_EQ(s.mirror, Mirror::nl);
  ASSERT_EQ(s.serverPort, "1234");

  s.mirror = Mirror::nl;
  s.serverIp = mirror_address(Mirror::nl);
  s.serverPort = "9080";
  ASSERT_TRUE(save_settings(s).ok());

  const std::string text = test::read_file(config());
  EXPECT_EQ(text, serialize_settings(s));
  EXPECT_NE(text.find(std::string("\"serverIp\": \"") + deploy::MIRROR_NL_ADDRESS + "\""), std::string::npos);
  EXPECT_NE(text.find("\"serverPort\": \"9080\""), std::string::npos);
  EXPECT_NE(text.find("\"gameDir\": \"D:\\\\Rust\""), std::string::npos);
  EXPECT_EQ(text.find("junk"), std::string::npos);
  EXPECT_EQ(folder_entries(data_folder()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFiles, SaveFailsWhenConfigJsonIsAFolder) {
  // The inner folder serves as a marker: if the save removed or replaced config.json, inside would
  // be gone as well and the check further down would catch it.
  fs::create_directories(config() / "inside");
  const Status saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());

  const std::string prefix = "Не удалось сохранить " + path_utf8(config()) + ": ";
  ASSERT_TRUE(saved.error().starts_with(prefix)) << saved.error();
  // The ASSERT on the prefix comes first, so the cut is within range and what remains is just the
  // system's part of the message.
  const std::string system_text = saved.error().substr(prefix.size());
#ifdef _WIN32
  // Replacing a folder by a file is refused with "access denied".
  EXPECT_EQ(system_text, platform::system_error_text(5));
#else
  // The expected text is made from the error code, so the test does not depend on the wording a
  // particular system uses.
  EXPECT_EQ(system_text, platform::error_text(std::make_error_code(std::errc::is_a_directory)));
#endif
  // Nothing replaced, nothing left behind.
  EXPECT_TRUE(fs::is_directory(config() / "inside"));
  // The single entry is the config.json folder itself; a temporary file not cleaned up after the
  // failed save would be a second one.
  EXPECT_EQ(folder_entries(data_folder()), std::vector<std::string>{"config.json"});
  // The folder cannot be read as a file either: load falls back to the defaults.
  EXPECT_EQ(load_settings(), default_settings());
}

TEST_F(SettingsFiles, DataFolderThatIsAFileFailsSaveAndLoadGivesDefaults) {
  fs::create_directories(local);
  // A regular file now has the name of the data folder, so that folder cannot be created.
  test::write_file(data_folder(), "not a folder");

  // settings_path() creates the data folder as well as naming the file, so this failure already
  // appears when asking for the path, before anything is written.
  auto path = settings_path();
  ASSERT_FALSE(path.ok());
  const std::string prefix = "Не удалось создать " + path_utf8(data_folder()) + ": ";
  EXPECT_TRUE(path.error().starts_with(prefix)) << path.error();
  // The system's reason varies between platforms, so the test only requires that some text follows
  // the prefix.
  EXPECT_GT(path.error().size(), prefix.size());

  const Status saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());
  // A save passes on the path error unchanged, without putting its own "Не удалось сохранить" text
  // in front.
  EXPECT_EQ(saved.error(), path.error());
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(test::read_file(data_folder()), "not a folder");
}

TEST_F(SettingsFiles, NoAppDataAtAll) {
  // The fixture has already cleared the other roots, so removing this one leaves the launcher
  // nowhere to put its data folder.
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  auto path = settings_path();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Не удалось найти AppData");
  const Status saved = save_settings(default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Не удалось найти AppData");
  // A load has no way to report the missing folder, so it returns the plain defaults; the reason
  // is available only from settings_path() and save_settings().
  EXPECT_EQ(load_settings(), default_settings());
  // Nothing in the fixture creates this folder, so if it exists, one of the calls above made it
  // although the variable was unset.
  EXPECT_FALSE(fs::exists(local));
}

}  // namespace
}  // namespace kest
