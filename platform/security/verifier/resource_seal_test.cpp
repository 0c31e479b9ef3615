#include "platform/security/verifier/resource_seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/security/verifier/testing/signature_test_files.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;
using validator::testing::ScratchFolder;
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
 public:  // the case tables below change the bundle through these
  void SetUp() override {
    contents_ = fs::path(folder_.file("Tool.bundle")) / "Contents";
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
    std::optional<std::string> symlink = std::nullopt;  // sealed as a link with this text
  };

  void writeSeal(const std::vector<Entry>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
        "version=\"1.0\"><dict><key>files2</key><dict>";
    for (const auto& entry : entries) {
      xml += "<key>" + entry.key + "</key><dict>";
      xml += entry.symlink ? "<key>symlink</key><string>" + *entry.symlink + "</string>"
                           : "<key>hash2</key><data>" + base64(entry.hash) + "</data>";
      xml += std::string(entry.optional ? "<key>optional</key><true/>" : "") + "</dict>";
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

  ScratchFolder folder_;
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

// Every entry, regular file or link, is sealed as what it is or omitted; a
// link is judged by its own path and text, never by what it points at.
TEST_F(BundleSeal, LinksAreSealedAsLinksAndNeverFollowed) {
  struct LinkCase {
    const char* name;
    std::function<void(BundleSeal&)> change;
    const char* message;  // empty: the seal holds
  };
  auto link = [](BundleSeal& t, const char* target, const char* at) {
    fs::create_symlink(target, t.contents_ / at);
  };
  const std::vector<Entry> sealedLink = {{"Resources/a.txt", sha256(resource_), false},
                                         {"Resources/link", {}, false, "a.txt"}};
  const LinkCase cases[] = {
      {"extra regular file (the control)",
       [](BundleSeal& t) {
         writeFile((t.contents_ / "Resources/evil.dylib").string(), t.resource_);
       },
       "unsealed file in the bundle: Resources/evil.dylib"},
      {"unsealed link to a sealed file",
       [&](BundleSeal& t) { link(t, "a.txt", "Resources/evil.dylib"); },
       "unsealed file in the bundle: Resources/evil.dylib"},
      {"unsealed link to the main executable",
       [&](BundleSeal& t) { link(t, "../MacOS/tool", "Resources/evil.dylib"); },
       "unsealed file in the bundle: Resources/evil.dylib"},
      {"unsealed link to the seal",
       [&](BundleSeal& t) { link(t, "../_CodeSignature/CodeResources", "Resources/seal"); },
       "unsealed file in the bundle: Resources/seal"},
      {"unsealed link to Info.plist",
       [&](BundleSeal& t) { link(t, "../Info.plist", "Resources/info"); },
       "unsealed file in the bundle: Resources/info"},
      {"unsealed link in a new subfolder",
       [&](BundleSeal& t) {
         fs::create_directories(t.contents_ / "Resources/sub");
         link(t, "../a.txt", "Resources/sub/evil.dylib");
       },
       "unsealed file in the bundle: Resources/sub/evil.dylib"},
      {"unsealed link to a sealed link",
       [&](BundleSeal& t) {
         t.writeSeal(sealedLink);
         link(t, "a.txt", "Resources/link");
         link(t, "link", "Resources/evil.dylib");
       },
       "unsealed file in the bundle: Resources/evil.dylib"},
      {"Resources/ replaced by a link to a copy",
       [&](BundleSeal& t) {
         fs::rename(t.contents_ / "Resources", t.folder_.file("copy"));
         fs::create_symlink(t.folder_.file("copy"), t.contents_ / "Resources");
       },
       "sealed resource lies behind a symbolic link: Resources/a.txt"},
      {"file dropped into _CodeSignature/ and a link to it",
       [&](BundleSeal& t) {
         writeFile((t.contents_ / "_CodeSignature/payload").string(), bytesOf("payload"));
         link(t, "../_CodeSignature/payload", "Resources/evil.dylib");
       },
       "unsealed file in the bundle: Resources/evil.dylib"},
      {"sealed file present as a link to the same content",
       [&](BundleSeal& t) {
         writeFile((t.contents_ / "Resources/b.txt").string(), t.resource_);
         t.writeSeal({{"Resources/a.txt", sha256(t.resource_), false},
                      {"Resources/b.txt", sha256(t.resource_), false}});
         fs::remove(t.contents_ / "Resources/a.txt");
         link(t, "b.txt", "Resources/a.txt");
       },
       "sealed resource is now a symbolic link: Resources/a.txt"},
      {"optional sealed file present as a link to other content",
       [&](BundleSeal& t) {
         t.writeSeal({{"Resources/a.txt", sha256(t.resource_), true}});
         fs::remove(t.contents_ / "Resources/a.txt");
         link(t, "../Info.plist", "Resources/a.txt");
       },
       "sealed resource is now a symbolic link: Resources/a.txt"},
      {"optional sealed file present with other content",
       [](BundleSeal& t) {
         t.writeSeal({{"Resources/a.txt", sha256(t.resource_), true}});
         writeFile((t.contents_ / "Resources/a.txt").string(), bytesOf("other"));
       },
       "sealed resource was modified: Resources/a.txt"},
      {"sealed link intact",
       [&](BundleSeal& t) {
         t.writeSeal(sealedLink);
         link(t, "a.txt", "Resources/link");
       },
       ""},
      {"sealed link with an absolute target, intact (never followed)",
       [&](BundleSeal& t) {
         t.writeSeal({{"Resources/a.txt", sha256(t.resource_), false},
                      {"Resources/link", {}, false, "/nonexistent/elsewhere"}});
         link(t, "/nonexistent/elsewhere", "Resources/link");
       },
       ""},
      {"sealed link pointed elsewhere",
       [&](BundleSeal& t) {
         t.writeSeal(sealedLink);
         link(t, "../Info.plist", "Resources/link");
       },
       "sealed symbolic link was changed: Resources/link"},
      {"sealed link present as a file",
       [&](BundleSeal& t) {
         t.writeSeal(sealedLink);
         writeFile((t.contents_ / "Resources/link").string(), t.resource_);
       },
       "sealed symbolic link is now a file: Resources/link"},
      {"sealed link missing", [&](BundleSeal& t) { t.writeSeal(sealedLink); },
       "sealed resource is missing: Resources/link"},
      {"unsealed FIFO (listed, never opened)",
       [](BundleSeal& t) {
         ASSERT_EQ(::mkfifo((t.contents_ / "Resources/pipe").c_str(), 0600), 0);
       },
       "unsealed file in the bundle: Resources/pipe"},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_.file("Tool.bundle"));
    fs::remove_all(folder_.file("copy"));
    SetUp();
    c.change(*this);
    Status status = check();
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(status.error,
              *c.message == 0 ? SignatureError::kNone : SignatureError::kResourceSealBroken)
        << c.name;
  }
}

TEST_F(BundleSeal, SealedSlotsWithoutABundleFail) {
  Status status = checkResourceSeal(folder_.file("tool"), cd_, std::nullopt, false);
  EXPECT_EQ(status.error, SignatureError::kResourceSealBroken);
  EXPECT_EQ(status.message, "bundle files are sealed but the code is not inside a bundle");
}

TEST_F(BundleSeal, StandaloneToolSealsItsEmbeddedInfoPlist) {
  std::fill(slots_.begin(), slots_.begin() + 32, 0);  // no resource seal, only slot -1
  ByteView embedded(info_.data(), info_.size());
  for (bool skip : {false, true}) {
    EXPECT_TRUE(checkResourceSeal(folder_.file("tool"), cd_, embedded, skip).ok()) << skip;
    Bytes other = bytesOf("<plist><array/></plist>");
    Status status =
        checkResourceSeal(folder_.file("tool"), cd_, ByteView(other.data(), other.size()), skip);
    EXPECT_EQ(status.message, "embedded Info.plist does not match special slot -1") << skip;
    status = checkResourceSeal(folder_.file("tool"), cd_, std::nullopt, skip);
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
  EXPECT_TRUE(checkResourceSeal(folder_.file("tool"), cd_, std::nullopt, false).ok());
}

}  // namespace
}  // namespace platform::security
