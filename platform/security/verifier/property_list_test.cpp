#include "platform/security/verifier/property_list.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::security {
namespace {

using Type = PlistValue::Type;

constexpr const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>cdhashes</key>\n\t<array>\n"
    "\t\t<data>\n\t\tAAECAwQFBgcICQoLDA0ODxAREhM=\n\t\t</data>\n\t</array>\n</dict>\n</plist>\n";

PlistNode read(const std::string& text) {
  return readOnePropertyList(
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

PlistNode read(const std::vector<std::uint8_t>& bytes) {
  return readOnePropertyList(ByteView(bytes.data(), bytes.size()));
}

// The binary form libplist writes for an XML text.
std::vector<std::uint8_t> binaryOf(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  std::vector<std::uint8_t> out(binary, binary + length);
  std::free(binary);
  plist_free(root);
  return out;
}

// A binary list from raw objects (marker and payload; references of
// `refSize` bytes), with 4-byte offsets, the first object at the top.
std::vector<std::uint8_t> binaryFrom(const std::vector<std::vector<std::uint8_t>>& objects,
                                     std::uint8_t refSize) {
  std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint32_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  std::uint64_t table = out.size();
  for (std::uint32_t offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(offset >> shift));
  }
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 4;
  trailer[7] = refSize;
  auto put64 = [&](std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) trailer[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  };
  put64(8, objects.size());
  put64(16, 0);
  put64(24, table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// An array object of `count` references to object `target` (4-byte refs).
std::vector<std::uint8_t> arrayOf(std::uint32_t count, std::uint32_t target) {
  std::vector<std::uint8_t> object = {0xAF, 0x12};
  for (int shift = 24; shift >= 0; shift -= 8) object.push_back(static_cast<std::uint8_t>(count >> shift));
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) object.push_back(static_cast<std::uint8_t>(target >> shift));
  }
  return object;
}

std::string nestedArrays(std::size_t depth) {
  std::string text = "<plist>";
  for (std::size_t i = 0; i < depth; ++i) text += "<array>";
  for (std::size_t i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

TEST(PropertyList, OnlyExactlyOneWellFormedDocumentIsRead) {
  std::string document = kDocument;
  std::string bare = "<plist><dict><key>a</key><array><data>AAAA</data></array></dict></plist>";
  const std::pair<std::string, bool> cases[] = {
      {document, true},
      {bare, true},
      {bare + "\n<!-- signed -->\n", true},
      {"<plist><dict><key>a</key><string>&lt;/plist&gt;</string></dict></plist>", true},
      {"<plist><dict><key>a</key><string><![CDATA[</plist>]]></string></dict></plist>", true},
      {document + "<plist version=\"1.0\"><dict/></plist>\n", false},
      {document + "garbage", false},
      {"<plist><dict><key>a</key><array><data>AAAA</data></array></dict>", false},
      {"<plist><dict><key>a</key><array><data>AAAA</data></array></plist>", false},
      {"<dict><key>a</key><array><data>AAAA</data></array></dict>", false},
      {"<plist><dict><key>a</key></dict></plist>", false},
      {"<plist><dict><string>a</string><true/></dict></plist>", false},
      {"<plist><unknown/></plist>", false},
      {"<plist></plist>", false},
      {"<!-- only a comment -->", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    EXPECT_EQ(read(text) != nullptr, readable) << text;
  }
}

TEST(PropertyList, BinaryFormIsReadAndAppendedBytesRefused) {
  auto binary = binaryOf(kDocument);
  ASSERT_FALSE(binary.empty());
  PlistNode root = read(binary);
  ASSERT_NE(root, nullptr);
  const PlistValue* list = root->find("cdhashes");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items().size(), 1u);
  EXPECT_EQ(list->items()[0]->text().size(), 20u);
  binary.push_back(0);
  EXPECT_EQ(read(binary), nullptr);
}

// CoreFoundation stops at 512 nested containers in either form; deeper
// lists are refused, however deep, without exhausting the stack.
TEST(PropertyList, NestingDeeperThanThePlatformsLimitIsRefused) {
  EXPECT_NE(read(nestedArrays(kPlistMaxDepth)), nullptr);
  EXPECT_EQ(read(nestedArrays(kPlistMaxDepth + 1)), nullptr);
  EXPECT_EQ(read(nestedArrays(200000)), nullptr);

  std::vector<std::vector<std::uint8_t>> chain;
  constexpr std::uint32_t kChain = 200000;
  for (std::uint32_t i = 0; i + 1 < kChain; ++i) chain.push_back(arrayOf(1, i + 1));
  chain.push_back({0x08});  // false
  EXPECT_EQ(read(binaryFrom(chain, 4)), nullptr);
  chain.erase(chain.begin(), chain.end() - static_cast<std::ptrdiff_t>(kPlistMaxDepth));
  for (std::uint32_t i = 0; i + 1 < chain.size(); ++i) chain[i] = arrayOf(1, i + 1);
  EXPECT_NE(read(binaryFrom(chain, 4)), nullptr);
}

// Three levels of 1000 references to one object describe 10^9 leaves in a
// few kilobytes; each object is read once and shared.
TEST(PropertyList, SharedObjectsAreReadOnceAndShared) {
  auto bytes = binaryFrom({arrayOf(1000, 1), arrayOf(1000, 2), arrayOf(1000, 3), {0x09}}, 4);
  PlistNode root = read(bytes);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->items().size(), 1000u);
  EXPECT_EQ(root->items().front().get(), root->items().back().get());
  const PlistValue& leaf = *root->items()[0]->items()[999]->items()[500];
  EXPECT_TRUE(leaf.is(Type::kBoolean) && leaf.boolean());
}

TEST(PropertyList, BrokenBinaryStructureIsRefused) {
  const std::pair<const char*, std::vector<std::vector<std::uint8_t>>> cases[] = {
      {"an array that contains itself", {arrayOf(1, 0)}},
      {"a reference past the objects", {arrayOf(1, 7), {0x08}}},
      {"a count past the object area", {{0xAF, 0x12, 0x7f, 0xff, 0xff, 0xff}}},
      {"an unknown marker", {{0xF0}}},
      {"a non-ASCII ASCII string", {{0x51, 0xC3}}},
      {"a dictionary with a number for a key", {{0xD1, 0, 0, 0, 1, 0, 0, 0, 1}, {0x10, 0x05}}},
  };
  for (const auto& [name, objects] : cases) EXPECT_EQ(read(binaryFrom(objects, 4)), nullptr) << name;
}

std::vector<std::uint8_t> encoded(const std::string& ascii, int unitSize, bool bigEndian,
                                  bool mark) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t unit) {
    for (int i = 0; i < unitSize; ++i) {
      int shift = 8 * (bigEndian ? unitSize - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(unit >> shift));
    }
  };
  if (mark) put(0xFEFF);
  for (unsigned char c : ascii) put(c);
  return out;
}

// encodingForXMLData: a byte order mark names the encoding.
TEST(PropertyList, XmlIsReadInTheEncodingItsByteOrderMarkNames) {
  const std::string text = "<plist><dict><key>k</key><string>v&#xE9;</string></dict></plist>";
  std::vector<std::uint8_t> utf8 = {0xEF, 0xBB, 0xBF};
  utf8.insert(utf8.end(), text.begin(), text.end());
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"UTF-8 with a mark", utf8},
      {"UTF-16LE", encoded(text, 2, false, true)},
      {"UTF-16BE", encoded(text, 2, true, true)},
      {"UTF-32BE", encoded(text, 4, true, true)},
      {"UTF-32LE", encoded(text, 4, false, true)},
  };
  for (const auto& [name, bytes] : cases) {
    PlistNode root = read(bytes);
    ASSERT_NE(root, nullptr) << name;
    ASSERT_NE(root->find("k"), nullptr) << name;
    EXPECT_EQ(root->find("k")->text(), "v\xC3\xA9") << name;
  }
  EXPECT_EQ(read(encoded(text, 2, false, false)), nullptr) << "UTF-16 without a mark";
}

TEST(PropertyList, ValuesAreReadAsCoreFoundationReadsThem) {
  struct Case {
    std::string element;
    Type type;
    std::int64_t integer = 0;
    double real = 0;
    bool fits = true;
  };
  const Case readable[] = {
      {"<integer>42</integer>", Type::kInteger, 42},
      {"<integer> - 7</integer>", Type::kInteger, -7},
      {"<integer>0x1F</integer>", Type::kInteger, 31},
      {"<integer>-9223372036854775808</integer>", Type::kInteger, INT64_MIN},
      {"<integer>18446744073709551615</integer>", Type::kInteger, -1, 0, false},
      {"<real>2.5</real>", Type::kReal, 0, 2.5},
      {"<real>-INF</real>", Type::kReal, 0, -HUGE_VAL},
      {"<true/>", Type::kBoolean},
      {"<false></false>", Type::kBoolean},
      {"<data>AA\n EC/w==</data>", Type::kData},
      {"<date>2027-01-02T10:00:00Z</date>", Type::kDate},
  };
  for (const auto& c : readable) {
    PlistNode value = read("<plist>" + c.element + "</plist>");
    ASSERT_NE(value, nullptr) << c.element;
    EXPECT_EQ(value->type(), c.type) << c.element;
    if (c.type == Type::kInteger) {
      EXPECT_EQ(value->integer(), c.integer) << c.element;
      EXPECT_EQ(value->integerFits(), c.fits) << c.element;
    }
    if (c.type == Type::kReal) {
      EXPECT_EQ(value->real(), c.real) << c.element;
    }
  }
  EXPECT_EQ(read("<plist><data>AAEC/w==</data></plist>")->text(), std::string("\0\1\2\xff", 4));
  for (const char* refused :
       {"<integer></integer>", "<integer>12a</integer>", "<integer>0x</integer>", "<integer>7 </integer>",
        "<integer>18446744073709551616</integer>", "<integer>-9223372036854775809</integer>",
        "<real>1.5x</real>", "<real/>", "<data>\xC3\xA9</data>", "<true>x</true>",
        "<string>a<b/></string>", "<string>&bogus;</string>"}) {
    EXPECT_EQ(read(std::string("<plist>") + refused + "</plist>"), nullptr) << refused;
  }
}

TEST(PropertyList, DictionaryKeysAreFoundAndALaterDuplicateWins) {
  PlistNode root = read(
      "<plist><dict><key>b</key><string>1</string><key>a</key><string>2</string>"
      "<key>b</key><string>3</string></dict></plist>");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->entries().size(), 2u);
  EXPECT_EQ(root->find("a")->text(), "2");
  EXPECT_EQ(root->find("b")->text(), "3");
  EXPECT_EQ(root->find("c"), nullptr);
}

}  // namespace
}  // namespace platform::security
