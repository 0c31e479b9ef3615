#include "platform/security/verifier/code_pages.h"

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/security/verifier/openssl_handles.h"

namespace platform::security {

namespace {

// Pages a worker claims at a time: large enough that claiming costs
// nothing, small enough that a worker slowed by the machine's load leaves
// the rest to the others.
constexpr std::uint32_t kPagesPerClaim = 64;

std::uint64_t pageSizeOf(const CodeDirectory& cd) {
  return cd.pageSize() == 0 ? cd.codeLimit : cd.pageSize();
}

// Hashes pages for one thread; its digests and context are its own and
// serve every page it hashes.
class PageHasher {
 public:
  PageHasher() : context_(EVP_MD_CTX_new()) {}

  // Pages [begin, end) of `cd` over `slice`: the lowest mismatching page, or
  // `end` when all match. A page that cannot be hashed counts as
  // mismatching: the check fails closed.
  std::uint32_t scan(const CodeDirectory& cd, ByteView slice, std::uint32_t begin,
                     std::uint32_t end, const std::atomic<std::uint32_t>& lowestFound) {
    const EVP_MD* md = digestFor(cd.hashType);
    const std::uint64_t pageSize = pageSizeOf(cd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (std::uint32_t page = begin; page < end; ++page) {
      // Another thread already found an earlier page; nothing here can beat it.
      if (lowestFound.load(std::memory_order_relaxed) < page) return end;
      std::uint64_t start = std::uint64_t{page} * pageSize;
      std::uint64_t length = std::min<std::uint64_t>(pageSize, cd.codeLimit - start);
      unsigned int digestLength = 0;
      if (!context_ || md == nullptr || EVP_DigestInit_ex2(context_.get(), md, nullptr) != 1 ||
          EVP_DigestUpdate(context_.get(), slice.data() + start, length) != 1 ||
          EVP_DigestFinal_ex(context_.get(), digest, &digestLength) != 1 ||
          digestLength < cd.hashSize ||
          std::memcmp(digest, cd.codeSlot(page).data(), cd.hashSize) != 0) {
        return page;
      }
    }
    return end;
  }

 private:
  // An explicitly fetched digest, once per hash type: initialising with a
  // built-in one fetches it again on every page, under a process-wide lock
  // that serialises the threads.
  const EVP_MD* digestFor(std::uint8_t hashType) {
    for (const auto& [type, md] : digests_) {
      if (type == hashType) return md.get();
    }
    const EVP_MD* builtIn = evpDigestFor(hashType);
    EvpMdHandle fetched(builtIn == nullptr
                            ? nullptr
                            : EVP_MD_fetch(nullptr, EVP_MD_get0_name(builtIn), nullptr));
    digests_.emplace_back(hashType, std::move(fetched));
    return digests_.back().second.get();
  }

  std::vector<std::pair<std::uint8_t, EvpMdHandle>> digests_;
  EvpMdCtxHandle context_;
};

}  // namespace

// One CodeDirectory's pages, taken in runs numbered [firstRun, firstRun +
// runs) of the whole check. Every run below the lowest mismatch found is
// still hashed, so the answer is the lowest mismatching page whatever the
// order the runs were taken in.
struct PageCheck::JobState {
  const CodeDirectory* cd = nullptr;
  ByteView slice;
  std::uint64_t firstRun = 0;
  std::uint32_t runs = 0;
  std::atomic<std::uint32_t> lowest{0};

  void record(std::uint32_t page) {
    std::uint32_t current = lowest.load();
    while (page < current && !lowest.compare_exchange_weak(current, page)) {
    }
  }
};

PageCheck::PageCheck(std::vector<Job> jobs, unsigned threads) {
  for (const Job& job : jobs) {
    auto state = std::make_unique<JobState>();
    state->cd = job.cd;
    state->slice = job.slice;
    state->firstRun = runs_;
    if (!job.slice.contains(0, job.cd->codeLimit)) {
      state->lowest = 0;  // the code runs past the slice: nothing to hash
    } else {
      const std::uint32_t pages = job.cd->nCodeSlots;
      state->lowest = pages;
      state->runs = pages / kPagesPerClaim + (pages % kPagesPerClaim != 0 ? 1 : 0);
    }
    runs_ += state->runs;
    jobs_.push_back(std::move(state));
  }
  const auto workers = static_cast<unsigned>(
      std::min<std::uint64_t>({threads, kMaxHashThreads, std::max<std::uint64_t>(runs_, 1)}));
  for (unsigned w = 1; w < workers; ++w) {
    // A thread the system cannot start now (its limit reached) is simply
    // not there: the others, the caller included, take its pages.
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

PageCheck::~PageCheck() { finish(); }

void PageCheck::finish() {
  if (finished_) return;
  work();
  for (auto& helper : helpers_) helper.join();
  finished_ = true;
}

std::optional<std::uint32_t> PageCheck::firstMismatch(std::size_t index) const {
  const JobState& job = *jobs_.at(index);
  std::uint32_t found = job.lowest.load();
  if (found < job.cd->nCodeSlots) return found;
  return std::nullopt;
}

// The next run worth hashing: its job and pages [begin, end). False when
// every run is taken.
bool PageCheck::claim(std::size_t& job, std::uint32_t& begin, std::uint32_t& end) {
  for (;;) {
    // 64-bit, so that claims past the last run cannot wrap around.
    std::uint64_t run = next_.fetch_add(1, std::memory_order_relaxed);
    if (run >= runs_) return false;
    job = 0;
    while (run >= jobs_[job]->firstRun + jobs_[job]->runs) ++job;
    const JobState& state = *jobs_[job];
    begin = static_cast<std::uint32_t>((run - state.firstRun) * kPagesPerClaim);
    // A run past a mismatch already found cannot change the answer.
    if (begin > state.lowest.load(std::memory_order_relaxed)) continue;
    end = begin + std::min(kPagesPerClaim, state.cd->nCodeSlots - begin);
    return true;
  }
}

void PageCheck::work() {
  PageHasher hasher;
  std::size_t job = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  while (claim(job, begin, end)) {
    JobState& state = *jobs_[job];
    std::uint32_t found = hasher.scan(*state.cd, state.slice, begin, end, state.lowest);
    if (found < end) state.record(found);
  }
}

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
  PageCheck check({{&cd, slice}}, threads);
  check.finish();
  return check.firstMismatch(0);
}

}  // namespace platform::security
