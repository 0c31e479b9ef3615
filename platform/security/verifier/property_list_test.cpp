#include "platform/security/verifier/property_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform::security {
namespace {

constexpr const char* kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>cdhashes</key>\n\t<array>\n"
    "\t\t<data>\n\t\tAAECAwQFBgcICQoLDA0ODxAREhM=\n\t\t</data>\n\t</array>\n</dict>\n</plist>\n";

PlistHandle read(const std::string& text) {
  return readOnePropertyList(
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> binaryForm() {
  PlistHandle xml = read(kDocument);
  char* binary = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(xml.get(), &binary, &length);
  std::vector<std::uint8_t> out(binary, binary + length);
  std::free(binary);
  return out;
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
      {"<!-- only a comment -->", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    PlistHandle root = read(text);
    EXPECT_EQ(root != nullptr, readable) << text;
  }
}

TEST(PropertyList, BinaryFormIsReadAndAppendedBytesRefused) {
  auto binary = binaryForm();
  ASSERT_FALSE(binary.empty());
  PlistHandle root = readOnePropertyList(ByteView(binary.data(), binary.size()));
  ASSERT_NE(root, nullptr);
  EXPECT_NE(plist_dict_get_item(root.get(), "cdhashes"), nullptr);
  binary.push_back(0);
  EXPECT_EQ(readOnePropertyList(ByteView(binary.data(), binary.size())), nullptr);
}

}  // namespace
}  // namespace platform::security
