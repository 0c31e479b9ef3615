#include "platform/security/verifier/resource_seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "platform/security/verifier/testing/signature_test_files.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::writeFile;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string base64(const Bytes& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

Bytes sha256(const Bytes& bytes) {
  return digestOf(kHashTypeSha256, ByteView(bytes.data(), bytes.size()));
}

// A bundle Contents/ with MacOS/tool, Info.plist, one sealed resource and
// the seal; and a CodeDirectory whose special slots bind the two files.
class BundleSeal : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = fs::path(folder_.path("Tool.bundle")) / "Contents";
    fs::create_directories(contents_ / "MacOS");
    fs::create_directories(contents_ / "Resources");
    fs::create_directories(contents_ / "_CodeSignature");
    writeFile((contents_ / "MacOS" / "tool").string(), bytesOf("binary"));
    resource_ = bytesOf("resource bytes");
    writeFile((contents_ / "Resources" / "a.txt").string(), resource_);
    info_ = bytesOf("<plist><dict/></plist>");
    writeFile((contents_ / "Info.plist").string(), info_);
    writeSeal({{"Resources/a.txt", sha256(resource_), false}});
  }

  struct Entry {
    std::string key;
    Bytes hash;
    bool optional;
  };

  void writeSeal(const std::vector<Entry>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
        "version=\"1.0\"><dict><key>files2</key><dict>";
    for (const auto& entry : entries) {
      xml += "<key>" + entry.key + "</key><dict><key>hash2</key><data>" + base64(entry.hash) +
             "</data>" + (entry.optional ? "<key>optional</key><true/>" : "") + "</dict>";
    }
    xml +=
        "</dict><key>rules2</key><dict><key>^.*</key><true/>"
        "<key>^Resources/scratch/</key><dict><key>omit</key><true/><key>weight</key>"
        "<real>20</real></dict></dict></dict></plist>\n";
    seal_ = bytesOf(xml);
    writeFile((contents_ / "_CodeSignature" / "CodeResources").string(), seal_);
    bindSlots();
  }

  void bindSlots() {
    // Slots -3, -2, -1 then the (empty) code slots.
    slots_.assign(3 * 32, 0);
    auto resources = sha256(seal_);
    auto info = sha256(info_);
    std::copy(resources.begin(), resources.end(), slots_.begin());
    std::copy(info.begin(), info.end(), slots_.begin() + 64);
    cd_.blob = ByteView(slots_.data(), slots_.size());
    cd_.hashOffset = 96;
    cd_.hashSize = 32;
    cd_.hashType = kHashTypeSha256;
    cd_.nSpecialSlots = 3;
  }

  Status check() {
    return checkResourceSeal((contents_ / "MacOS" / "tool").string(), cd_, std::nullopt, false);
  }

  TemporaryFolder folder_;
  fs::path contents_;
  Bytes resource_, info_, seal_, slots_;
  CodeDirectory cd_;
};

TEST_F(BundleSeal, IntactBundleVerifies) { EXPECT_TRUE(check().ok()) << check().message; }

TEST_F(BundleSeal, ModifiedResourceBreaksTheSeal) {
  writeFile((contents_ / "Resources" / "a.txt").string(), bytesOf("resource bytez"));
  EXPECT_EQ(check().message, "sealed resource was modified: Resources/a.txt");
}

TEST_F(BundleSeal, MissingResourceBreaksTheSealUnlessOptional) {
  fs::remove(contents_ / "Resources" / "a.txt");
  EXPECT_EQ(check().message, "sealed resource is missing: Resources/a.txt");
  writeSeal({{"Resources/a.txt", sha256(resource_), true}});
  EXPECT_TRUE(check().ok()) << check().message;
}

TEST_F(BundleSeal, ModifiedSealOrInfoPlistFailsItsSpecialSlot) {
  writeFile((contents_ / "Info.plist").string(), bytesOf("<plist><dict></dict></plist>"));
  Status status = check();
  EXPECT_EQ(status.error, SignatureError::kResourceSealBroken);
  EXPECT_EQ(status.message, "Info.plist does not match special slot -1");
  EXPECT_EQ(status.slot, 1u);
  info_ = bytesOf("<plist><dict></dict></plist>");
  bindSlots();
  writeFile((contents_ / "_CodeSignature" / "CodeResources").string(), bytesOf("<plist/>"));
  EXPECT_EQ(check().message, "CodeResources does not match special slot -3");
}

TEST_F(BundleSeal, SealNamingAPathOutsideTheBundleIsRefused) {
  writeSeal({{"../../outside", sha256(resource_), true}});
  EXPECT_EQ(check().message, "resource seal names a path outside the bundle: ../../outside");
}

TEST_F(BundleSeal, UnsealedExtraFileIsRefusedUnlessARuleOmitsIt) {
  writeFile((contents_ / "Resources" / "extra.txt").string(), bytesOf("added later"));
  EXPECT_EQ(check().message, "unsealed file in the bundle: Resources/extra.txt");
  fs::remove(contents_ / "Resources" / "extra.txt");
  fs::create_directories(contents_ / "Resources" / "scratch");
  writeFile((contents_ / "Resources" / "scratch" / "cache").string(), bytesOf("omitted"));
  EXPECT_TRUE(check().ok()) << check().message;
}

TEST_F(BundleSeal, SealedSlotsWithoutABundleFail) {
  Status status = checkResourceSeal(folder_.path("tool"), cd_, std::nullopt, false);
  EXPECT_EQ(status.error, SignatureError::kResourceSealBroken);
  EXPECT_EQ(status.message, "bundle files are sealed but the code is not inside a bundle");
}

TEST_F(BundleSeal, StandaloneToolSealsItsEmbeddedInfoPlist) {
  std::fill(slots_.begin(), slots_.begin() + 32, 0);  // no resource seal, only slot -1
  ByteView embedded(info_.data(), info_.size());
  for (bool skip : {false, true}) {
    EXPECT_TRUE(checkResourceSeal(folder_.path("tool"), cd_, embedded, skip).ok()) << skip;
    Bytes other = bytesOf("<plist><array/></plist>");
    Status status =
        checkResourceSeal(folder_.path("tool"), cd_, ByteView(other.data(), other.size()), skip);
    EXPECT_EQ(status.message, "embedded Info.plist does not match special slot -1") << skip;
    status = checkResourceSeal(folder_.path("tool"), cd_, std::nullopt, skip);
    EXPECT_EQ(status.message,
              "Info.plist is sealed but the code carries none and is not in a bundle")
        << skip;
  }
}

TEST_F(BundleSeal, SkippingResourcesSkipsEveryBundleFile) {
  writeFile((contents_ / "Resources" / "a.txt").string(), bytesOf("changed"));
  writeFile((contents_ / "Info.plist").string(), bytesOf("changed"));
  EXPECT_TRUE(
      checkResourceSeal((contents_ / "MacOS" / "tool").string(), cd_, std::nullopt, true).ok());
}

TEST_F(BundleSeal, ZeroSlotsSealNothing) {
  std::fill(slots_.begin(), slots_.end(), 0);
  EXPECT_TRUE(checkResourceSeal(folder_.path("tool"), cd_, std::nullopt, false).ok());
}

}  // namespace
}  // namespace platform::security
