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

// Pages a worker claims at a time: large enough that claiming costs
// nothing, small enough that a worker slowed by the machine's load leaves
// the rest to the others.
constexpr std::uint32_t kPagesPerClaim = 64;

// Hashes pages for one thread; its digest and context are its own.
class PageHasher {
 public:
  explicit PageHasher(const CodeDirectory& cd)
      : cd_(cd),
        // An explicitly fetched digest: initialising with a built-in one
        // fetches it again on every page, under a process-wide lock that
        // serialises the threads.
        md_(evpDigestFor(cd.hashType) == nullptr
                ? nullptr
                : EVP_MD_fetch(nullptr, EVP_MD_get0_name(evpDigestFor(cd.hashType)), nullptr)),
        context_(EVP_MD_CTX_new()),
        pageSize_(cd.pageSize() == 0 ? cd.codeLimit : cd.pageSize()) {}

  // Pages [begin, end): the lowest mismatching page, or `end` when all
  // match. A page that cannot be hashed counts as mismatching: the check
  // fails closed.
  std::uint32_t scan(ByteView slice, std::uint32_t begin, std::uint32_t end,
                     const std::atomic<std::uint32_t>& lowestFound) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (std::uint32_t page = begin; page < end; ++page) {
      // Another thread already found an earlier page; nothing here can beat it.
      if (lowestFound.load(std::memory_order_relaxed) < page) return end;
      std::uint64_t start = std::uint64_t{page} * pageSize_;
      std::uint64_t length = std::min<std::uint64_t>(pageSize_, cd_.codeLimit - start);
      unsigned int digestLength = 0;
      if (!context_ || !md_ || EVP_DigestInit_ex2(context_.get(), md_.get(), nullptr) != 1 ||
          EVP_DigestUpdate(context_.get(), slice.data() + start, length) != 1 ||
          EVP_DigestFinal_ex(context_.get(), digest, &digestLength) != 1 ||
          digestLength < cd_.hashSize ||
          std::memcmp(digest, cd_.codeSlot(page).data(), cd_.hashSize) != 0) {
        return page;
      }
    }
    return end;
  }

 private:
  const CodeDirectory& cd_;
  EvpMdHandle md_;
  EvpMdCtxHandle context_;
  std::uint64_t pageSize_;
};

// The pages, claimed in runs by whichever worker is free. Every run below
// the lowest mismatch found is still hashed, so the answer is the lowest
// mismatching page whatever the order the runs were taken in.
class PageWork {
 public:
  PageWork(const CodeDirectory& cd, ByteView slice)
      : cd_(cd), slice_(slice), lowest_(cd.nCodeSlots) {}

  void work() {
    PageHasher hasher(cd_);
    const std::uint32_t pages = cd_.nCodeSlots;
    for (;;) {
      // 64-bit, so that claims past the last page cannot wrap around.
      std::uint64_t claimed = next_.fetch_add(kPagesPerClaim, std::memory_order_relaxed);
      if (claimed >= pages || claimed > lowest_.load(std::memory_order_relaxed)) return;
      auto begin = static_cast<std::uint32_t>(claimed);
      std::uint32_t end = begin + std::min(kPagesPerClaim, pages - begin);
      std::uint32_t found = hasher.scan(slice_, begin, end, lowest_);
      if (found < end) record(found);
    }
  }

  std::optional<std::uint32_t> result() const {
    std::uint32_t found = lowest_.load();
    if (found < cd_.nCodeSlots) return found;
    return std::nullopt;
  }

 private:
  void record(std::uint32_t page) {
    std::uint32_t current = lowest_.load();
    while (page < current && !lowest_.compare_exchange_weak(current, page)) {
    }
  }

  const CodeDirectory& cd_;
  ByteView slice_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint32_t> lowest_;
};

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
  PageWork work(cd, slice);
  std::uint32_t claims = pages / kPagesPerClaim + 1;
  unsigned workers = std::max(1u, std::min({threads, kMaxHashThreads, claims}));
  std::vector<std::thread> helpers;
  for (unsigned w = 1; w < workers; ++w) {
    // A thread the system cannot start now (its limit reached) is simply
    // not there: the others, the caller included, take its pages.
    try {
      helpers.emplace_back([&work] { work.work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  work.work();
  for (auto& helper : helpers) helper.join();
  return work.result();
}

}  // namespace platform::security
