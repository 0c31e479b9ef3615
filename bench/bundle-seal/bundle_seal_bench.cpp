// The check of a bundle's resources against its seal, beside the floor any
// such check stands on: walking the same tree without following links and
// taking the SHA-256 of every file, and that floor plus one parse of the
// seal. The bundle (100 000 files by default) is made once in /tmp; its
// seal carries the rules the platform's signer writes, and the second
// check adds 100 rules no path matches, to show what more rules cost.
//
//   build/default/bin/bench_bundle_seal --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   BENCH_BUNDLE_FILES=20000 build/default/bin/bench_bundle_seal
//
// The counter peak_rss_MB is the process's peak resident size after the
// case; seal_MB the size of the seal it read.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/property_list.h"
#include "platform/security/verifier/resource_seal.h"
#include "platform/security/verifier/testing/base64_text.h"

namespace {

namespace fs = std::filesystem;
using platform::security::ByteView;
using platform::security::CodeDirectory;
using Bytes = std::vector<std::uint8_t>;
using platform::security::testing::base64;

Bytes sha256(const void* data, std::size_t size) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The rule set the platform's signer writes for an application.
std::string defaultRules() {
  auto dict = [](const std::string& body) { return "<dict>" + body + "</dict>"; };
  auto weight = [](int w) { return "<key>weight</key><real>" + std::to_string(w) + "</real>"; };
  const std::string omit = "<key>omit</key><true/>";
  return "<key>^.*</key><true/>"
         "<key>^.*\\.lproj/</key>" + dict("<key>optional</key><true/>" + weight(1000)) +
         "<key>^.*\\.lproj/locversion.plist$</key>" + dict(omit + weight(1100)) +
         "<key>^Base\\.lproj/</key>" + dict(weight(1010)) +
         "<key>^Info\\.plist$</key>" + dict(omit + weight(20)) +
         "<key>^PkgInfo$</key>" + dict(omit + weight(20)) +
         "<key>^embedded\\.provisionprofile$</key>" + dict(weight(20)) +
         "<key>^version\\.plist$</key>" + dict(weight(20)) +
         "<key>^(.*/)?\\.DS_Store$</key>" + dict(omit + weight(2000)) +
         "<key>^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
         "(Automator|Spotlight|LoginItems))/</key>" + dict("<key>nested</key><true/>" + weight(10)) +
         "<key>^[^/]+$</key>" + dict("<key>nested</key><true/>" + weight(10));
}

std::string extraRules(int count) {
  std::string rules;
  for (int i = 0; i < count; ++i) {
    rules += "<key>^Unused" + std::to_string(i) + "/[a-z]+\\.dat$</key><dict><key>weight</key><real>" +
             std::to_string(30 + i) + "</real></dict>";
  }
  return rules;
}

struct Bundle {
  fs::path root;
  fs::path contents;
  std::string executable;
  std::size_t files = 0;
  Bytes info;
  Bytes sealDefault, sealMoreRules;
  Bytes slots;  // special slots -3..-1 of the seal in use
  CodeDirectory cd;

  void bind(const Bytes& seal) {
    writeText(contents / "_CodeSignature" / "CodeResources", std::string(seal.begin(), seal.end()));
    slots.assign(3 * 32, 0);
    Bytes resources = sha256(seal.data(), seal.size());
    Bytes infoHash = sha256(info.data(), info.size());
    std::copy(resources.begin(), resources.end(), slots.begin());
    std::copy(infoHash.begin(), infoHash.end(), slots.begin() + 64);
    cd.blob = ByteView(slots.data(), slots.size());
    cd.hashOffset = 96;
    cd.hashSize = 32;
    cd.hashType = platform::security::kHashTypeSha256;
    cd.nSpecialSlots = 3;
  }
};

Bundle& bundle() {
  static Bundle* made = [] {
    auto* b = new Bundle;
    const char* wanted = std::getenv("BENCH_BUNDLE_FILES");
    b->files = wanted ? std::strtoul(wanted, nullptr, 10) : 100000;
    char pattern[] = "/tmp/bench-bundle-seal-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    b->root = fs::path(pattern) / "Bench.app";
    b->contents = b->root / "Contents";
    fs::create_directories(b->contents / "MacOS");
    fs::create_directories(b->contents / "_CodeSignature");
    writeText(b->contents / "MacOS" / "bench", "executable");
    std::string info = "<plist><dict><key>CFBundleExecutable</key><string>bench</string>"
                       "</dict></plist>";
    b->info.assign(info.begin(), info.end());
    writeText(b->contents / "Info.plist", info);
    std::string files2;
    files2.reserve(b->files * 200);
    for (std::size_t i = 0; i < b->files; ++i) {
      std::string folder = "Resources/group" + std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(b->contents / folder);
      std::string key = folder + "/resource-" + std::to_string(i) + ".txt";
      std::string content = "resource " + std::to_string(i) + std::string(64 + i % 200, 'x');
      writeText(b->contents / key, content);
      files2 += "<key>" + key + "</key><dict><key>hash2</key><data>" +
                base64(sha256(content.data(), content.size())) + "</data></dict>";
    }
    auto seal = [&](const std::string& rules) {
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>files</key><dict/><key>rules</key><dict/><key>files2</key><dict>" +
                        files2 + "</dict><key>rules2</key><dict>" + rules + "</dict></dict></plist>\n";
      return Bytes(xml.begin(), xml.end());
    };
    b->sealDefault = seal(defaultRules());
    b->sealMoreRules = seal(defaultRules() + extraRules(100));
    b->bind(b->sealDefault);
    return b;
  }();
  return *made;
}

// The floor: every entry by lstat through folder descriptors, links not
// followed, each regular file read and hashed.
void walkAndHash(int folder, std::vector<std::uint8_t>& buffer, std::size_t& hashed) {
  DIR* stream = ::fdopendir(::dup(folder));
  if (stream == nullptr) return;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (inner < 0) continue;
      walkAndHash(inner, buffer, hashed);
      ::close(inner);
    } else if (S_ISREG(info.st_mode)) {
      int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW);
      if (file < 0) continue;
      EVP_MD_CTX* context = EVP_MD_CTX_new();
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      ssize_t count = 0;
      while ((count = ::read(file, buffer.data(), buffer.size())) > 0) {
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count));
      }
      unsigned char digest[32];
      EVP_DigestFinal_ex(context, digest, nullptr);
      EVP_MD_CTX_free(context);
      ::close(file);
      ++hashed;
    }
  }
  ::closedir(stream);
}

void counters(benchmark::State& state, const Bytes& seal) {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["seal_MB"] = static_cast<double>(seal.size()) / (1024.0 * 1024.0);
  state.counters["files"] = static_cast<double>(bundle().files);
}

void floorWalk(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  int contents = ::open(bundle().contents.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t hashed = 0;
  walkAndHash(contents, buffer, hashed);
  ::close(contents);
  if (hashed < bundle().files) state.SkipWithError("the walk missed files");
}

void BM_WalkAndHash(benchmark::State& state) {
  Bundle& b = bundle();
  for (auto _ : state) floorWalk(state);
  counters(state, b.sealDefault);
}

void BM_WalkHashAndOneParse(benchmark::State& state) {
  Bundle& b = bundle();
  for (auto _ : state) {
    floorWalk(state);
    std::ifstream stream(b.contents / "_CodeSignature" / "CodeResources", std::ios::binary);
    Bytes seal((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    auto root = platform::security::readOnePropertyList(ByteView(seal.data(), seal.size()));
    benchmark::DoNotOptimize(root);
    if (!root) state.SkipWithError(("the seal does not parse: " + std::to_string(seal.size())).c_str());
  }
  counters(state, b.sealDefault);
}

void sealCheck(benchmark::State& state, const Bytes& seal) {
  Bundle& b = bundle();
  b.bind(seal);
  std::vector<CodeDirectory> cds = {b.cd};
  for (auto _ : state) {
    auto status = platform::security::checkResourceSeal((b.contents / "MacOS" / "bench").string(),
                                                        cds, std::nullopt, {});
    if (!status.ok()) {
      state.SkipWithError(status.message.c_str());
      return;
    }
  }
  counters(state, seal);
}

void BM_SealCheck(benchmark::State& state) { sealCheck(state, bundle().sealDefault); }
void BM_SealCheckWith100MoreRules(benchmark::State& state) { sealCheck(state, bundle().sealMoreRules); }

BENCHMARK(BM_WalkAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkHashAndOneParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealCheckWith100MoreRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bundle();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bundle().root.parent_path(), ignored);
  return 0;
}
