#include "platform/foundation/path.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace platform::foundation {
namespace {

using Result = std::optional<std::string>;
constexpr std::nullopt_t kNoResult = std::nullopt;

struct PathCase {
  std::string receiver;
  std::string argument;
  Result expected;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << "'" << c.receiver << "' '" << c.argument << "'";
}

class AppendPathComponent : public ::testing::TestWithParam<PathCase> {};
TEST_P(AppendPathComponent, JoinsWithOneSlash) {
  EXPECT_EQ(stringByAppendingPathComponent(GetParam().receiver, GetParam().argument),
            GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, AppendPathComponent,
    ::testing::Values(
        PathCase{"/tmp", "scratch.tiff", "/tmp/scratch.tiff"},
        PathCase{"/tmp/", "scratch.tiff", "/tmp/scratch.tiff"},
        PathCase{"/", "scratch.tiff", "/scratch.tiff"},
        PathCase{"", "scratch.tiff", "scratch.tiff"}, PathCase{"/tmp", "/file", "/tmp/file"},
        PathCase{"hello", "test/", "hello/test"}, PathCase{"hello///", "///test", "hello/test"},
        PathCase{"/home", "/", "/home"}, PathCase{"/", "/", "/"}, PathCase{"", "", ""},
        PathCase{"", "/file/", "/file"}, PathCase{"./", "/foo", "./foo"},
        PathCase{"file://localhost/directory/", "index.html",
                 "file:/localhost/directory/index.html"},
        PathCase{"hello", "test///test2/", "hello/test/test2"}, PathCase{"~", "x", "~/x"},
        // Sources disagree; the collapsing model gives no trailing slash.
        PathCase{"/tmp/", "", "/tmp"}));

class AppendPathExtension : public ::testing::TestWithParam<PathCase> {};
TEST_P(AppendPathExtension, AddsOneDotOrRefuses) {
  EXPECT_EQ(stringByAppendingPathExtension(GetParam().receiver, GetParam().argument),
            GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, AppendPathExtension,
    ::testing::Values(
        PathCase{"/tmp/scratch.old", "tiff", "/tmp/scratch.old.tiff"},
        PathCase{"/tmp/scratch.", "tiff", "/tmp/scratch..tiff"},
        PathCase{"/tmp/", "tiff", "/tmp.tiff"}, PathCase{"scratch", "tiff", "scratch.tiff"},
        PathCase{"/~scratch", "tiff", "/~scratch.tiff"}, PathCase{"", "tiff", kNoResult},
        PathCase{"/", "tiff", kNoResult}, PathCase{"/tmp/scratch", "/tiff", kNoResult},
        PathCase{"/a/Plugins/LocalePlugin", "bundle/Contents/MacOS/", kNoResult},
        PathCase{"/tmp/scratch", "", "/tmp/scratch"},
        PathCase{"/tmp/scratch/", "tiff", "/tmp/scratch.tiff"},
        PathCase{"/tmp/scratch.gif.", ".tiff", "/tmp/scratch.gif...tiff"},
        PathCase{"//tmp///scratch////", "txt", "/tmp/scratch.txt"}, PathCase{"//", "x", kNoResult},
        PathCase{"////", "x", kNoResult}, PathCase{"run", "log", "run.log"}));

struct OneArgumentCase {
  std::string receiver;
  Result expected;
};

void PrintTo(const OneArgumentCase& c, std::ostream* out) { *out << "'" << c.receiver << "'"; }

class LastPathComponent : public ::testing::TestWithParam<OneArgumentCase> {};
TEST_P(LastPathComponent, IsTextAfterLastSlash) {
  EXPECT_EQ(lastPathComponent(GetParam().receiver), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, LastPathComponent,
    ::testing::Values(OneArgumentCase{"/tmp/scratch.tiff", "scratch.tiff"},
                      OneArgumentCase{"/tmp/scratch", "scratch"}, OneArgumentCase{"/tmp/", "tmp"},
                      OneArgumentCase{"scratch///", "scratch"}, OneArgumentCase{"/", "/"},
                      OneArgumentCase{"", ""}, OneArgumentCase{"////", "/"},
                      OneArgumentCase{"/temp//foo//bar.txt", "bar.txt"},
                      OneArgumentCase{"/foo/bar/.", "."}, OneArgumentCase{"/baz/bar/.foo", ".foo"},
                      OneArgumentCase{"/./..//./..//", ".."}, OneArgumentCase{"~/", "~"},
                      OneArgumentCase{"run.log", "run.log"}));

class DeleteLastPathComponent : public ::testing::TestWithParam<OneArgumentCase> {};
TEST_P(DeleteLastPathComponent, LeavesContainingFolder) {
  EXPECT_EQ(stringByDeletingLastPathComponent(GetParam().receiver), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, DeleteLastPathComponent,
    ::testing::Values(
        OneArgumentCase{"/tmp/scratch.tiff", "/tmp"}, OneArgumentCase{"/tmp/lock/", "/tmp"},
        OneArgumentCase{"/tmp/", "/"}, OneArgumentCase{"/tmp", "/"}, OneArgumentCase{"/", "/"},
        OneArgumentCase{"scratch.tiff", ""}, OneArgumentCase{"foo/bar", "foo"},
        OneArgumentCase{"", ""}, OneArgumentCase{"hello/", ""}, OneArgumentCase{"//", "/"},
        OneArgumentCase{"///", "/"}, OneArgumentCase{"/hello/there/..", "/hello/there"},
        OneArgumentCase{"/hello/there/.", "/hello/there"},
        OneArgumentCase{"/hello//../there", "/hello/.."},
        // Sources disagree; the collapsing model drops the leading "//".
        OneArgumentCase{"//host/share/file.jpg", "/host/share"}, OneArgumentCase{"a//b//", "a"}));

class PathExtension : public ::testing::TestWithParam<OneArgumentCase> {};
TEST_P(PathExtension, IsTextAfterLastDotOfLastComponent) {
  EXPECT_EQ(pathExtension(GetParam().receiver), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, PathExtension,
    ::testing::Values(OneArgumentCase{"/tmp/scratch.tiff", "tiff"},
                      OneArgumentCase{".scratch.tiff", "tiff"}, OneArgumentCase{"/tmp/scratch", ""},
                      OneArgumentCase{"/tmp/", ""}, OneArgumentCase{"/tmp/scratch..tiff", "tiff"},
                      OneArgumentCase{".tiff", ""}, OneArgumentCase{".hidden", ""},
                      OneArgumentCase{".", ""}, OneArgumentCase{"foo.", ""},
                      OneArgumentCase{"", ""}, OneArgumentCase{"/tmp/random.foo.tiff", "tiff"},
                      OneArgumentCase{"/home/nicola.jpg/", "jpg"},
                      OneArgumentCase{"/tmp/lock.tiff//", "tiff"},
                      OneArgumentCase{"/home/nicola.jpg/extra", ""},
                      OneArgumentCase{"/home/nicola./", ""}, OneArgumentCase{"..name.txt", "txt"},
                      // Sources disagree; the model only exempts a leading dot.
                      OneArgumentCase{"..tiff", "tiff"}));

class DeletePathExtension : public ::testing::TestWithParam<OneArgumentCase> {};
TEST_P(DeletePathExtension, RemovesOnlyTheLastExtension) {
  EXPECT_EQ(stringByDeletingPathExtension(GetParam().receiver), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(FoundationTable, DeletePathExtension,
                         ::testing::Values(OneArgumentCase{"/tmp/scratch.tiff", "/tmp/scratch"},
                                           OneArgumentCase{"/tmp/", "/tmp"},
                                           OneArgumentCase{"scratch.bundle/", "scratch"},
                                           OneArgumentCase{"scratch..tiff", "scratch."},
                                           OneArgumentCase{".tiff", ".tiff"},
                                           OneArgumentCase{"/", "/"}, OneArgumentCase{"..", ".."},
                                           OneArgumentCase{"archive.tar.gz", "archive.tar"},
                                           OneArgumentCase{".hidden.txt", ".hidden"},
                                           OneArgumentCase{"/tmp/lock.tiff//", "/tmp/lock"},
                                           // Sources disagree; two of three drop the dangling dot.
                                           OneArgumentCase{"foo.", "foo"},
                                           OneArgumentCase{"run.log", "run"}));

struct CompareCase {
  std::string left;
  std::string right;
  ComparisonResult expected;
};

class Compare : public ::testing::TestWithParam<CompareCase> {};
TEST_P(Compare, OrdersByCodeUnitsCaseSensitively) {
  EXPECT_EQ(compare(GetParam().left, GetParam().right), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    FoundationTable, Compare,
    ::testing::Values(CompareCase{"/a/b", "/a-b", ComparisonResult::kOrderedDescending},
                      CompareCase{"/a/b", "/a.b", ComparisonResult::kOrderedDescending},
                      CompareCase{"/a/b", "/a0", ComparisonResult::kOrderedAscending},
                      CompareCase{"/B", "/a", ComparisonResult::kOrderedAscending},
                      CompareCase{"/a", "/a/", ComparisonResult::kOrderedAscending},
                      CompareCase{"file10", "file9", ComparisonResult::kOrderedAscending},
                      CompareCase{"run.log", "run.log", ComparisonResult::kOrderedSame},
                      // U+FFFD sorts after U+1F600 in UTF-16 units, before it in UTF-8 bytes.
                      CompareCase{"\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
                                  ComparisonResult::kOrderedDescending}));

struct InvalidUtf8Case {
  const char* name;
  std::string text;
};

void PrintTo(const InvalidUtf8Case& c, std::ostream* out) { *out << c.name; }

class InvalidUtf8 : public ::testing::TestWithParam<InvalidUtf8Case> {};
TEST_P(InvalidUtf8, HasNoStringSoEveryOperationFails) {
  const std::string& bad = GetParam().text;
  EXPECT_FALSE(isValidUtf8(bad));
  EXPECT_EQ(standardizeSlashes(bad), kNoResult);
  EXPECT_EQ(lastPathComponent(bad), kNoResult);
  EXPECT_EQ(stringByDeletingLastPathComponent(bad), kNoResult);
  EXPECT_EQ(stringByAppendingPathComponent(bad, "x"), kNoResult);
  EXPECT_EQ(stringByAppendingPathComponent("/tmp", bad), kNoResult);
  EXPECT_EQ(pathExtension(bad), kNoResult);
  EXPECT_EQ(stringByDeletingPathExtension(bad), kNoResult);
  EXPECT_EQ(stringByAppendingPathExtension(bad, "log"), kNoResult);
  EXPECT_EQ(stringByAppendingPathExtension("run", bad), kNoResult);
  EXPECT_EQ(compare(bad, "x"), std::nullopt);
}
INSTANTIATE_TEST_SUITE_P(Malformed, InvalidUtf8,
                         ::testing::Values(InvalidUtf8Case{"StrayContinuation", "/tmp/\x80\x01"},
                                           InvalidUtf8Case{"OverlongSlash", "/tmp/\xC0\xAF"},
                                           InvalidUtf8Case{"OverlongThreeByte", "\xE0\x80\xAF"},
                                           InvalidUtf8Case{"EncodedSurrogate", "/tmp/\xED\xA0\x80"},
                                           InvalidUtf8Case{"AboveUnicodeRange", "\xF4\x90\x80\x80"},
                                           InvalidUtf8Case{"TruncatedSequence", "run.log\xE2\x82"},
                                           InvalidUtf8Case{"InvalidLeadByte", "\xFF.log"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ValidUtf8, AcceptsMultiByteText) {
  EXPECT_TRUE(isValidUtf8("/Users/j\xC3\xBCrgen/\xE6\x97\xA5\xE8\xAA\x8C.log"));
  EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80"));
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_EQ(lastPathComponent("/Users/j\xC3\xBCrgen/caf\xC3\xA9.log"), "caf\xC3\xA9.log");
}

}  // namespace
}  // namespace platform::foundation
