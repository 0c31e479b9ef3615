#include "platform/security/verifier/resource_seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/security/verifier/testing/base64_text.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::security {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;
using validator::testing::ScratchFolder;
using Bytes = std::vector<std::uint8_t>;
using platform::security::testing::base64;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes sha256(const Bytes& bytes) {
  return digestOf(kHashTypeSha256, ByteView(bytes.data(), bytes.size()));
}

Bytes sha1(const Bytes& bytes) { return digestOf(kHashTypeSha1, ByteView(bytes.data(), bytes.size())); }

constexpr const char* kInfoPlist =
    "<plist><dict><key>CFBundleExecutable</key><string>tool</string></dict></plist>";
// The rules the fixture seals with: everything, less Info.plist and a
// scratch folder.
constexpr const char* kRules2 =
    "<key>^.*</key><true/>"
    "<key>^Info\\.plist$</key><dict><key>omit</key><true/><key>weight</key><real>20</real></dict>"
    "<key>^Resources/scratch/</key><dict><key>omit</key><true/><key>weight</key>"
    "<real>20</real></dict>";
// Rules strict validation accepts: the catch-all and allowed omissions only.
constexpr const char* kStrictRules2 =
    "<key>^.*</key><true/>"
    "<key>^Info\\.plist$</key><dict><key>omit</key><true/><key>weight</key><real>20</real></dict>"
    "<key>^(.*/)?\\.DS_Store$</key><dict><key>omit</key><true/><key>weight</key>"
    "<real>2000</real></dict>";

// A bundle Contents/ with MacOS/tool, Info.plist naming it, one sealed
// resource and the seal; and a CodeDirectory whose special slots bind the
// two files.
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
    info_ = bytesOf(kInfoPlist);
    writeFile((contents_ / "Info.plist").string(), info_);
    rules2_ = kRules2;
    writeSeal({{"Resources/a.txt", sha256(resource_), false}});
  }

  struct Entry {
    std::string key;
    Bytes hash;
    bool optional;
    std::optional<std::string> symlink = std::nullopt;  // sealed as a link with this text
  };

  static std::string files2Of(const std::vector<Entry>& entries) {
    std::string xml;
    for (const auto& entry : entries) {
      xml += "<key>" + entry.key + "</key><dict>";
      xml += entry.symlink ? "<key>symlink</key><string>" + *entry.symlink + "</string>"
                           : "<key>hash2</key><data>" + base64(entry.hash) + "</data>";
      xml += std::string(entry.optional ? "<key>optional</key><true/>" : "") + "</dict>";
    }
    return xml;
  }

  // The seal's dictionary from its parts: v1 sections, files2 and rules2.
  static std::string sealXml(const std::string& files2, const std::string& rules2) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>files</key><dict/><key>rules</key><dict/>"
           "<key>files2</key><dict>" + files2 + "</dict><key>rules2</key><dict>" + rules2 +
           "</dict></dict></plist>\n";
  }

  void writeSeal(const std::vector<Entry>& entries) {
    writeSealBytes(bytesOf(sealXml(files2Of(entries), rules2_)));
  }

  void writeSealBytes(Bytes seal) {
    seal_ = std::move(seal);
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
    cds_ = {cd_};
    if (withSha1_) {
      slots1_.assign(3 * 20, 0);
      auto resources1 = sha1(seal_);
      auto info1 = sha1(info_);
      std::copy(resources1.begin(), resources1.end(), slots1_.begin());
      std::copy(info1.begin(), info1.end(), slots1_.begin() + 40);
      CodeDirectory first = cd_;
      first.blob = ByteView(slots1_.data(), slots1_.size());
      first.hashOffset = 60;
      first.hashSize = 20;
      first.hashType = kHashTypeSha1;
      cds_ = {first, cd_};
    }
  }

  Status check() { return checkAt((contents_ / "MacOS" / "tool").string(), options_); }
  Status checkAt(const std::string& path, const SealOptions& options,
                 std::optional<ByteView> embedded = std::nullopt) {
    return checkResourceSeal(path, cds_, embedded, options);
  }

  ScratchFolder folder_;
  fs::path contents_;
  Bytes resource_, info_, seal_, slots_, slots1_;
  std::string rules2_;
  bool withSha1_ = false;
  CodeDirectory cd_;
  std::vector<CodeDirectory> cds_;
  SealOptions options_;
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
  const std::string changed = std::string(kInfoPlist) + "\n";
  writeFile((contents_ / "Info.plist").string(), bytesOf(changed));
  Status status = check();
  EXPECT_EQ(status.error, SignatureError::kResourceSealBroken);
  EXPECT_EQ(status.message, "Info.plist does not match special slot -1");
  EXPECT_EQ(status.slot, 1u);
  info_ = bytesOf(changed);
  bindSlots();
  writeFile((contents_ / "_CodeSignature" / "CodeResources").string(), bytesOf("<plist/>"));
  EXPECT_EQ(check().message, "CodeResources does not match special slot -3");
}

// Keys are never opened: the walk meets what is on disk and looks it up, so
// a key that leaves the bundle names nothing of it.
TEST_F(BundleSeal, KeysAreLookedUpNeverOpened) {
  writeSeal({{"Resources/a.txt", sha256(resource_), false}, {"../../outside", sha256(resource_), true}});
  EXPECT_TRUE(check().ok()) << check().message;
  writeSeal({{"Resources/a.txt", sha256(resource_), false}, {"../../outside", sha256(resource_), false}});
  EXPECT_EQ(check().message, "sealed resource is missing: ../../outside");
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
       "unsealed file in the bundle: Resources"},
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
      {"unsealed FIFO (passed over outside strict validation, never opened)",
       [](BundleSeal& t) {
         ASSERT_EQ(::mkfifo((t.contents_ / "Resources/pipe").c_str(), 0600), 0);
       },
       ""},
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
  Status status = checkAt(folder_.file("tool"), {});
  EXPECT_EQ(status.error, SignatureError::kResourceSealBroken);
  EXPECT_EQ(status.message, "bundle files are sealed but the code is not inside a bundle");
}

TEST_F(BundleSeal, StandaloneToolSealsItsEmbeddedInfoPlist) {
  std::fill(slots_.begin(), slots_.begin() + 32, 0);  // no resource seal, only slot -1
  ByteView embedded(info_.data(), info_.size());
  cds_ = {cd_};
  for (bool skip : {false, true}) {
    SealOptions options;
    options.skipBundleFiles = skip;
    EXPECT_TRUE(checkAt(folder_.file("tool"), options, embedded).ok()) << skip;
    Bytes other = bytesOf("<plist><array/></plist>");
    Status status = checkAt(folder_.file("tool"), options, ByteView(other.data(), other.size()));
    EXPECT_EQ(status.message, "embedded Info.plist does not match special slot -1") << skip;
    status = checkAt(folder_.file("tool"), options);
    EXPECT_EQ(status.message,
              "Info.plist is sealed but the code carries none and is not in a bundle")
        << skip;
  }
}

TEST_F(BundleSeal, SkippingResourcesSkipsEveryBundleFile) {
  writeFile((contents_ / "Resources" / "a.txt").string(), bytesOf("changed"));
  writeFile((contents_ / "Info.plist").string(), bytesOf(std::string(kInfoPlist) + " "));
  options_.skipBundleFiles = true;
  EXPECT_TRUE(check().ok());
}

TEST_F(BundleSeal, ZeroSlotsSealNothing) {
  std::fill(slots_.begin(), slots_.end(), 0);
  cds_ = {cd_};
  EXPECT_TRUE(checkAt(folder_.file("tool"), {}).ok());
}

// Each row decided as the platform's code decides it; the expectation is
// the platform's, read from resources.cpp (ResourceBuilder, ResourceSeal),
// StaticCode.cpp (loadResources, validateResource, checkOptionalResource,
// hasWeakResourceRules, validateSymlinkResource) and bundlediskrep.cpp
// (adjustResources, allowedResourceOmissions, the strict structure checks).
struct SealRow {
  const char* name;
  std::function<void(BundleSeal&)> change;
  const char* message;  // empty: the seal holds
};

void runRows(BundleSeal& t, const std::vector<SealRow>& rows, SealOptions options) {
  for (const auto& row : rows) {
    fs::remove_all(t.folder_.file("Tool.bundle"));
    t.withSha1_ = false;
    t.SetUp();
    row.change(t);
    t.options_ = options;
    Status status = t.check();
    EXPECT_EQ(status.message, row.message) << row.name;
    EXPECT_EQ(status.error,
              *row.message == 0 ? SignatureError::kNone : SignatureError::kResourceSealBroken)
        << row.name;
  }
}

std::string a256(BundleSeal& t) {
  return "<key>Resources/a.txt</key><dict><key>hash2</key><data>" + base64(sha256(t.resource_)) +
         "</data></dict>";
}

void writeRaw(BundleSeal& t, const std::string& files2, const std::string& rules2) {
  t.writeSealBytes(bytesOf(BundleSeal::sealXml(files2, rules2)));
}

void addFile(BundleSeal& t, const std::string& relative, const std::string& text = "added") {
  fs::create_directories((t.contents_ / relative).parent_path());
  writeFile((t.contents_ / relative).string(), bytesOf(text));
}

std::string rule(const std::string& pattern, const std::string& body) {
  return "<key>" + pattern + "</key><dict>" + body + "</dict>";
}

TEST_F(BundleSeal, SealSectionsAndRulesAreReadAsThePlatformReadsThem) {
  const std::string base = "<key>^.*</key><true/>"
                           "<key>^Info\\.plist$</key><dict><key>omit</key><true/>"
                           "<key>weight</key><real>20</real></dict>";
  runRows(*this, {
      {"files2 without rules2",
       [](BundleSeal& t) {
         t.writeSealBytes(bytesOf("<plist><dict><key>files</key><dict/><key>rules</key><dict/>"
                                  "<key>files2</key><dict>" + a256(t) + "</dict></dict></plist>"));
       },
       "_CodeSignature/CodeResources has files2 without a rules2 dictionary "
       "(errSecCSResourcesInvalid)"},
      {"rules2 an array",
       [](BundleSeal& t) {
         t.writeSealBytes(bytesOf("<plist><dict><key>files</key><dict/><key>rules</key><dict/>"
                                  "<key>files2</key><dict>" + a256(t) +
                                  "</dict><key>rules2</key><array/></dict></plist>"));
       },
       "_CodeSignature/CodeResources has files2 without a rules2 dictionary "
       "(errSecCSResourcesInvalid)"},
      {"no version 1 sections",
       [](BundleSeal& t) {
         t.writeSealBytes(bytesOf("<plist><dict><key>files2</key><dict>" + a256(t) +
                                  "</dict><key>rules2</key><dict>" + kRules2 + "</dict></dict></plist>"));
       },
       "_CodeSignature/CodeResources lacks its rules and files sections "
       "(errSecCSResourcesNotFound)"},
      {"an <integer> omit weight that wins",
       [base](BundleSeal& t) {
         addFile(t, "Resources/extra.txt");
         writeRaw(t, a256(t), base + rule("^Resources/e", "<key>omit</key><true/><key>weight</key><integer>50</integer>"));
       },
       ""},
      {"an <integer> weight that makes a plain rule beat an omission",
       [base](BundleSeal& t) {
         addFile(t, "Resources/scratch/cache");
         writeRaw(t, a256(t), base + rule("^Resources/scratch/", "<key>omit</key><true/><key>weight</key><real>20</real>") +
                                  rule("^Resources/", "<key>weight</key><integer>100</integer>"));
       },
       "unsealed file in the bundle: Resources/scratch/cache"},
      {"a negative weight, read as unsigned, beats an omission",
       [base](BundleSeal& t) {
         addFile(t, "Resources/scratch/cache");
         writeRaw(t, a256(t), base + rule("^Resources/scratch/", "<key>omit</key><true/><key>weight</key><real>20</real>") +
                                  rule("^Resources/", "<key>weight</key><real>-1</real>"));
       },
       "unsealed file in the bundle: Resources/scratch/cache"},
      {"a fractional weight",
       [base](BundleSeal& t) {
         writeRaw(t, a256(t), base + rule("^Resources/", "<key>weight</key><real>2.5</real>"));
       },
       "resource rule ^Resources/ has a weight that is not a whole number "
       "(errSecCSResourceRulesInvalid)"},
      {"a weight that is not a number",
       [base](BundleSeal& t) {
         writeRaw(t, a256(t), base + rule("^Resources/", "<key>weight</key><string>20</string>"));
       },
       "resource rule ^Resources/ has a weight that is not a number (errSecCSResourceRulesInvalid)"},
      {"a rule that is neither a dictionary nor a boolean",
       [base](BundleSeal& t) {
         writeRaw(t, a256(t), base + "<key>^Resources/</key><string>omit</string>");
       },
       "resource rule ^Resources/ is neither a dictionary nor a boolean "
       "(errSecCSResourceRulesInvalid)"},
      {"a rule flag that is not a boolean",
       [base](BundleSeal& t) {
         writeRaw(t, a256(t), base + rule("^Resources/", "<key>omit</key><string>yes</string>"));
       },
       "resource rule ^Resources/ has a flag that is not a boolean (errSecCSResourceRulesInvalid)"},
      {"a rule that does not compile",
       [base](BundleSeal& t) { writeRaw(t, a256(t), base + "<key>^Resources/(</key><true/>"); },
       "resource rule ^Resources/( does not compile (errSecCSResourceRulesInvalid)"},
      {"a false rule omits",
       [](BundleSeal& t) {
         addFile(t, "Resources/scratch/cache");
         writeRaw(t, a256(t), "<key>^Resources/a\\.txt$</key><true/><key>^Resources/scratch/</key><false/>");
       },
       ""},
      {"a path no rule matches is passed over",
       [](BundleSeal& t) {
         addFile(t, "Other/file");
         writeRaw(t, a256(t), "<key>^Resources/</key><true/>");
       },
       ""},
      {"the receipt folder and a CodeResources beside _CodeSignature are excluded",
       [base](BundleSeal& t) {
         addFile(t, "_MASReceipt/receipt");
         addFile(t, "CodeResources");
         writeRaw(t, a256(t), base);
       },
       ""},
      {"the same names deeper down are not",
       [base](BundleSeal& t) {
         addFile(t, "Resources/_MASReceipt/receipt");
         writeRaw(t, a256(t), base);
       },
       "unsealed file in the bundle: Resources/_MASReceipt/receipt"},
      {"Info.plist not omitted and not sealed",
       [](BundleSeal& t) { writeRaw(t, a256(t), "<key>^.*</key><true/>"); },
       "unsealed file in the bundle: Info.plist"},
  }, {});
}

TEST_F(BundleSeal, SealedEntriesAreReadAsThePlatformReadsThem) {
  runRows(*this, {
      {"a sealed entry for an omitted path",
       [](BundleSeal& t) {
         addFile(t, "Resources/scratch/cache");
         writeRaw(t, a256(t) + "<key>Resources/scratch/cache</key><dict><key>hash2</key><data>" +
                         base64(sha256(bytesOf("added"))) + "</data></dict>", kRules2);
       },
       "sealed resource is missing: Resources/scratch/cache"},
      {"optional not a boolean",
       [](BundleSeal& t) {
         writeRaw(t, "<key>Resources/a.txt</key><dict><key>hash2</key><data>" +
                         base64(sha256(t.resource_)) +
                         "</data><key>optional</key><string>yes</string></dict>", kRules2);
       },
       "resource entry is malformed: Resources/a.txt (errSecCSResourcesInvalid)"},
      {"an entry neither data nor a dictionary",
       [](BundleSeal& t) { writeRaw(t, "<key>Resources/a.txt</key><string>x</string>", kRules2); },
       "resource entry is malformed: Resources/a.txt (errSecCSResourcesInvalid)"},
      {"an entry without a hash",
       [](BundleSeal& t) { writeRaw(t, "<key>Resources/a.txt</key><dict/>", kRules2); },
       "resource entry is malformed: Resources/a.txt (errSecCSResourcesInvalid)"},
      {"an old-style <data> entry",
       [](BundleSeal& t) {
         writeRaw(t, "<key>Resources/a.txt</key><data>" + base64(sha256(t.resource_)) + "</data>",
                  kRules2);
       },
       ""},
      {"a hash with a trailing byte (the digest's length is compared)",
       [](BundleSeal& t) {
         Bytes longer = sha256(t.resource_);
         longer.push_back(0x55);
         t.writeSeal({{"Resources/a.txt", longer, false}});
       },
       ""},
      {"a hash one byte short",
       [](BundleSeal& t) {
         Bytes shorter = sha256(t.resource_);
         shorter.pop_back();
         t.writeSeal({{"Resources/a.txt", shorter, false}});
       },
       "sealed resource was modified: Resources/a.txt"},
      {"only SHA-1 for a SHA-256 CodeDirectory",
       [](BundleSeal& t) {
         writeRaw(t, "<key>Resources/a.txt</key><dict><key>hash</key><data>" +
                         base64(sha1(t.resource_)) + "</data></dict>", kRules2);
       },
       "sealed resource was modified: Resources/a.txt"},
      {"a wrong SHA-1 beside the right SHA-256, both CodeDirectories",
       [](BundleSeal& t) {
         t.withSha1_ = true;
         writeRaw(t, "<key>Resources/a.txt</key><dict><key>hash</key><data>" +
                         base64(sha1(bytesOf("other"))) + "</data><key>hash2</key><data>" +
                         base64(sha256(t.resource_)) + "</data></dict>", kRules2);
       },
       "sealed resource was modified: Resources/a.txt"},
      {"both hashes right, both CodeDirectories",
       [](BundleSeal& t) {
         t.withSha1_ = true;
         writeRaw(t, "<key>Resources/a.txt</key><dict><key>hash</key><data>" +
                         base64(sha1(t.resource_)) + "</data><key>hash2</key><data>" +
                         base64(sha256(t.resource_)) + "</data></dict>", kRules2);
       },
       ""},
      {"an optional key with ..",
       [](BundleSeal& t) {
         writeRaw(t, a256(t) + "<key>../x</key><dict><key>hash2</key><data>" +
                         base64(sha256(t.resource_)) + "</data><key>optional</key><true/></dict>",
                  kRules2);
       },
       ""},
      {"a folder a nested rule matches, left unsealed",
       [](BundleSeal& t) {
         addFile(t, "Resources/Plugin.bundle/Contents/Info.plist");
         writeRaw(t, a256(t), std::string(kRules2) + rule("^Resources/Plugin", "<key>nested</key><true/><key>weight</key><real>10</real>"));
       },
       "unsealed file in the bundle: Resources/Plugin.bundle"},
      {"a folder a nested rule matches, sealed as nested code",
       [](BundleSeal& t) {
         addFile(t, "Resources/Plugin.bundle/Contents/Info.plist");
         writeRaw(t, a256(t) + "<key>Resources/Plugin.bundle</key><dict><key>requirement</key>"
                               "<string>anchor apple</string></dict>",
                  std::string(kRules2) + rule("^Resources/Plugin", "<key>nested</key><true/><key>weight</key><real>10</real>"));
       },
       "nested code in the bundle is not supported: Resources/Plugin.bundle"},
      {".DS_Store as a link, though omitted",
       [](BundleSeal& t) {
         fs::create_symlink("a.txt", t.contents_ / "Resources/.DS_Store");
         writeRaw(t, a256(t), kStrictRules2);
       },
       ".DS_Store is a symbolic link: Resources/.DS_Store (errSecCSDSStoreSymlink)"},
      {"a seal in UTF-16 with a byte order mark",
       [](BundleSeal& t) {
         std::string xml = BundleSeal::sealXml(a256(t), kRules2);
         Bytes utf16 = {0xFF, 0xFE};
         for (char c : xml) utf16.insert(utf16.end(), {static_cast<std::uint8_t>(c), 0});
         t.writeSealBytes(utf16);
       },
       ""},
      {"a seal with a UTF-8 byte order mark",
       [](BundleSeal& t) {
         Bytes marked = {0xEF, 0xBB, 0xBF};
         Bytes xml = bytesOf(BundleSeal::sealXml(a256(t), kRules2));
         marked.insert(marked.end(), xml.begin(), xml.end());
         t.writeSealBytes(marked);
       },
       ""},
  }, {});
}

// What makes code a bundle's executable, and what such code must seal.
TEST_F(BundleSeal, OnlyTheExecutableTheBundleNamesIsCheckedAsItsCode) {
  runRows(*this, {
      {"CFBundleExecutable names another file",
       [](BundleSeal& t) {
         t.info_ = bytesOf("<plist><dict><key>CFBundleExecutable</key><string>other</string>"
                           "</dict></plist>");
         writeFile((t.contents_ / "Info.plist").string(), t.info_);
         t.bindSlots();
       },
       "bundle files are sealed but the code is not inside a bundle"},
      {"no CFBundleExecutable: the bundle's name counts",
       [](BundleSeal& t) {
         t.info_ = bytesOf("<plist><dict/></plist>");
         writeFile((t.contents_ / "Info.plist").string(), t.info_);
         t.bindSlots();
       },
       "bundle files are sealed but the code is not inside a bundle"},
      {"the executable seals no resources",
       [](BundleSeal& t) { std::fill(t.slots_.begin(), t.slots_.begin() + 32, 0); },
       "the bundle's executable seals no resources (errSecCSResourcesNotFound)"},
  }, {});
}

TEST_F(BundleSeal, StrictValidationAddsThePlatformsStrictRules) {
  const std::string clean = kStrictRules2;
  SealOptions strict;
  strict.strict = true;
  SealOptions restricted = strict;
  restricted.restrictSymlinks = true;
  auto sealedLink = [](const std::string& target) {
    return [target](BundleSeal& t) {
      fs::create_symlink(target, t.contents_ / "Resources/link");
      writeRaw(t, a256(t) + "<key>Resources/link</key><dict><key>symlink</key><string>" + target +
                      "</string></dict>", kStrictRules2);
    };
  };
  const std::vector<SealRow> rules = {
      {"clean rules", [clean](BundleSeal& t) { writeRaw(t, a256(t), clean); }, ""},
      {"an omission the platform does not allow",
       [](BundleSeal& t) { writeRaw(t, a256(t), kRules2); },
       "resource rules omit more than the platform allows (errSecCSWeakResourceRules)"},
      {"the test signer's own ^_CodeSignature/ omission",
       [clean](BundleSeal& t) {
         writeRaw(t, a256(t), clean + rule("^_CodeSignature/", "<key>omit</key><true/><key>weight</key><real>2000</real>"));
       },
       "resource rules omit more than the platform allows (errSecCSWeakResourceRules)"},
      {"no catch-all rule",
       [](BundleSeal& t) { writeRaw(t, a256(t), "<key>^Resources/</key><true/>"); },
       "resource rules omit more than the platform allows (errSecCSWeakResourceRules)"},
      {"a version 1 seal",
       [](BundleSeal& t) {
         t.writeSealBytes(bytesOf(
             "<plist><dict><key>files</key><dict><key>Resources/a.txt</key><data>" +
             base64(sha256(t.resource_)) + "</data></dict><key>rules</key><dict>"
             "<key>^Resources/</key><true/></dict></dict></plist>"));
       },
       "resource seal is of version 1 only (errSecCSWeakResourceEnvelope)"},
      {"an extra file in _CodeSignature",
       [clean](BundleSeal& t) {
         addFile(t, "_CodeSignature/extra");
         writeRaw(t, a256(t), clean);
       },
       "unsealed entry in _CodeSignature: extra (errSecCSUnsealedAppRoot)"},
      {"an empty CodeSignature in _CodeSignature",
       [clean](BundleSeal& t) {
         addFile(t, "_CodeSignature/CodeSignature", "");
         writeRaw(t, a256(t), clean);
       },
       ""},
      {"a file beside Contents",
       [clean](BundleSeal& t) {
         writeFile((t.contents_.parent_path() / "README").string(), bytesOf("x"));
         writeRaw(t, a256(t), clean);
       },
       "unsealed entry beside Contents: README (errSecCSUnsealedAppRoot)"},
      {"a Finder file beside Contents",
       [clean](BundleSeal& t) {
         writeFile((t.contents_.parent_path() / ".DS_Store").string(), bytesOf("x"));
         writeRaw(t, a256(t), clean);
       },
       ""},
      {"a FIFO, though omitted",
       [](BundleSeal& t) {
         ASSERT_EQ(::mkfifo((t.contents_ / "Resources/.DS_Store").c_str(), 0600), 0);
         writeRaw(t, a256(t), kStrictRules2);
       },
       "bundle entry is neither a file, a folder nor a link: Resources/.DS_Store "
       "(errSecCSResourceNotSupported)"},
      {"a link leaving the bundle (links not restricted)", sealedLink("/etc/hostname"), ""},
  };
  runRows(*this, rules, strict);
  runRows(*this, {
      {"a link to a sealed file inside", sealedLink("a.txt"), ""},
      {"an absolute link outside /System/ and /Library/", sealedLink("/etc/hostname"),
       "symbolic link leads outside the bundle: Resources/link (errSecCSInvalidSymlink)"},
      {"a relative link leaving the bundle", sealedLink("../../../outside"),
       "symbolic link leads outside the bundle: Resources/link (errSecCSInvalidSymlink)"},
      {"a link to an excluded file", sealedLink("../_CodeSignature/CodeResources"),
       "symbolic link leads outside the bundle: Resources/link (errSecCSInvalidSymlink)"},
  }, restricted);
  // Without strict validation none of these is refused.
  runRows(*this, {
      {"an omission the platform does not allow", [](BundleSeal& t) { writeRaw(t, a256(t), kRules2); }, ""},
      {"an extra file in _CodeSignature",
       [clean](BundleSeal& t) {
         addFile(t, "_CodeSignature/extra");
         writeRaw(t, a256(t), clean);
       },
       ""},
      {"a FIFO",
       [](BundleSeal& t) {
         ASSERT_EQ(::mkfifo((t.contents_ / "Resources/.DS_Store").c_str(), 0600), 0);
         writeRaw(t, a256(t), kStrictRules2);
       },
       ""},
      {"an absolute link outside", sealedLink("/etc/hostname"), ""},
  }, SealOptions{false, false, true});
}

// The walk holds a descriptor per level and no whole path: keys far longer
// than a path the kernel takes in one call are still reached.
TEST_F(BundleSeal, TheWalkReachesDeeperThanAWholePathAllows) {
  std::string relative = "Resources";
  std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) relative += "/" + name;
  relative += "/deep.txt";
  ASSERT_GT(relative.size(), 4096u);
  // Made one level at a time, as the kernel refuses the whole path at once.
  int folder = ::open(contents_.c_str(), O_RDONLY | O_DIRECTORY);
  int at = ::openat(folder, "Resources", O_RDONLY | O_DIRECTORY);
  ::close(folder);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  int file = ::openat(at, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
  writeSeal({{"Resources/a.txt", sha256(resource_), false}, {relative, sha256(bytesOf("deep")), false}});
  EXPECT_TRUE(check().ok()) << check().message;
  file = ::openat(at, "deep.txt", O_WRONLY | O_TRUNC);
  ASSERT_EQ(::write(file, "DEEP", 4), 4);
  ::close(file);
  ::close(at);
  EXPECT_EQ(check().message, "sealed resource was modified: " + relative);
  // The scratch folder's own removal goes through whole paths; take the
  // deep folders down here.
  int base = ::open((contents_ / "Resources").c_str(), O_RDONLY | O_DIRECTORY);
  std::function<void(int, const std::string&, int)> removeDown = [&](int parent, const std::string& n, int depth) {
    int inner = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY);
    if (depth < 25) {
      removeDown(inner, name, depth + 1);
    } else {
      ::unlinkat(inner, "deep.txt", 0);
    }
    ::close(inner);
    ::unlinkat(parent, n.c_str(), AT_REMOVEDIR);
  };
  removeDown(base, name, 1);
  ::close(base);
}

// The rule patterns decided without the regular expression engine give
// the engine's answer on every path, and so do those it still runs.
TEST(ResourceRules, PatternsMatchAsTheRegularExpressionEngineDecides) {
  const char* patterns[] = {
      "^.*", "^Resources/", "^Info\\.plist$", "^.*\\.lproj/", "^.*\\.lproj/locversion.plist$",
      "^Base\\.lproj/", "^(.*/)?\\.DS_Store$", "^[^/]+$", "^version.plist$",
      "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
      "(Automator|Spotlight|LoginItems))/",
      "^Resources/.*", "^a|b", "^ab*c", "^Resources/[a-z]+\\.txt$", "Resources", "^\\$x",
      "^(a|b)?c", "^(a|b)+/", "^.*x$", "^x.*$", "^.*\\.*"};
  const char* paths[] = {"Info.plist", "Info_plist", "Resources/a.txt", "Resources",
                         "en.lproj/locversion.plist", "Resources/en.lproj/x", "Base.lproj/x",
                         ".DS_Store", "Resources/.DS_Store", "Resources/x.DS_Store", "PkgInfo",
                         "Frameworks/A.framework", "Library/Spotlight/x", "Library/Other/x",
                         "MacOS/tool", "version.plist", "versionXplist", "ac", "abbc", "b", "c",
                         "a/", "ab/", "$x", "x", "xx.", "", "a\nb", "Resources/\n"};
  for (const char* pattern : patterns) {
    regex_t engine;
    ASSERT_EQ(regcomp(&engine, pattern, REG_EXTENDED | REG_NOSUB), 0) << pattern;
    for (const char* path : paths) {
      bool expected = regexec(&engine, path, 0, nullptr, 0) == 0;
      EXPECT_EQ(resourceRuleMatches(pattern, path), expected) << pattern << " on " << path;
    }
    regfree(&engine);
  }
  EXPECT_EQ(resourceRuleMatches("^(", "x"), std::nullopt);
}

}  // namespace
}  // namespace platform::security
