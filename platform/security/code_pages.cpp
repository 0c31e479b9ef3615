#include "platform/security/code_pages.h"

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/security/openssl_handles.h"

namespace platform::security {

namespace {

// Pages [begin, end): the lowest mismatching page, or `end` when all match.
// A page that cannot be hashed counts as mismatching: the check fails closed.
std::uint32_t scanPages(const CodeDirectory& cd, ByteView slice, std::uint32_t begin,
                        std::uint32_t end, const std::atomic<std::uint32_t>& lowestFound) {
  // An explicitly fetched digest: initialising with a built-in one fetches
  // it again on every page, under a process-wide lock that serialises the
  // threads.
  const EVP_MD* builtIn = evpDigestFor(cd.hashType);
  EvpMdHandle md(builtIn == nullptr ? nullptr
                                    : EVP_MD_fetch(nullptr, EVP_MD_get0_name(builtIn), nullptr));
  EvpMdCtxHandle context(EVP_MD_CTX_new());
  std::uint64_t pageSize = cd.pageSize() == 0 ? cd.codeLimit : cd.pageSize();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (std::uint32_t page = begin; page < end; ++page) {
    // Another thread already found an earlier page; nothing here can beat it.
    if (lowestFound.load(std::memory_order_relaxed) < page) return end;
    std::uint64_t start = std::uint64_t{page} * pageSize;
    std::uint64_t length = std::min<std::uint64_t>(pageSize, cd.codeLimit - start);
    unsigned int digestLength = 0;
    if (!context || !md || EVP_DigestInit_ex2(context.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), slice.data() + start, length) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1 ||
        digestLength < cd.hashSize ||
        std::memcmp(digest, cd.codeSlot(page).data(), cd.hashSize) != 0) {
      return page;
    }
  }
  return end;
}

}  // namespace

unsigned defaultHashThreads() {
  unsigned cores = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kDefaultHashThreadLimit);
}

std::optional<std::uint32_t> firstMismatchingPage(const CodeDirectory& cd, ByteView slice,
                                                  unsigned threads) {
  std::uint32_t pages = cd.nCodeSlots;
  if (!slice.contains(0, cd.codeLimit)) return 0;
  std::atomic<std::uint32_t> lowest{pages};
  auto record = [&lowest](std::uint32_t page) {
    std::uint32_t current = lowest.load();
    while (page < current && !lowest.compare_exchange_weak(current, page)) {
    }
  };
  unsigned workers = std::max(1u, std::min({threads, kMaxHashThreads, pages == 0 ? 1u : pages}));
  if (workers == 1) {
    record(scanPages(cd, slice, 0, pages, lowest));
  } else {
    std::uint32_t chunk = (pages + workers - 1) / workers;
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      std::uint32_t begin = std::min<std::uint32_t>(pages, w * chunk);
      std::uint32_t end = std::min<std::uint32_t>(pages, begin + chunk);
      auto scan = [&, begin, end] {
        std::uint32_t found = scanPages(cd, slice, begin, end, lowest);
        if (found < end) record(found);
      };
      // A thread the system cannot start now (its limit reached) leaves its
      // pages to the caller: the answer stays the same, only slower.
      try {
        pool.emplace_back(scan);
      } catch (const std::system_error&) {
        scan();
      }
    }
    for (auto& thread : pool) thread.join();
  }
  std::uint32_t result = lowest.load();
  if (result < pages) return result;
  return std::nullopt;
}

}  // namespace platform::security
