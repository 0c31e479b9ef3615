// The check of a slice's code pages against their hashes, spread over threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

// The code pages of several CodeDirectories (every slice of a file, each of
// its CodeDirectories), hashed by one set of threads. The helpers start at
// construction and hash in the background while the caller does other work
// (the signer's check); finish() makes the caller a worker too and waits
// for the last page. Answers are the same whatever the thread count.
class PageCheck {
 public:
  struct Job {
    const CodeDirectory* cd;  // outlives the PageCheck
    ByteView slice;
  };

  // At most `threads` threads hash, the caller's included; threads - 1
  // helpers start now.
  PageCheck(std::vector<Job> jobs, unsigned threads);
  ~PageCheck();
  PageCheck(const PageCheck&) = delete;
  PageCheck& operator=(const PageCheck&) = delete;

  // Hashes with the helpers until every page is done, then joins them.
  void finish();

  // After finish(): the lowest page of job `index` whose hash differs from
  // its code slot, or nullopt when all match.
  std::optional<std::uint32_t> firstMismatch(std::size_t index) const;

 private:
  struct JobState;
  void work();
  bool claim(std::size_t& job, std::uint32_t& begin, std::uint32_t& end);

  std::vector<std::unique_ptr<JobState>> jobs_;
  std::uint64_t runs_ = 0;
  std::atomic<std::uint64_t> next_{0};
  std::vector<std::thread> helpers_;
  bool finished_ = false;
};

// Hashes every code page of `slice` covered by `cd` (the last one short)
// and compares it with its code slot. Answers the lowest page whose hash
// differs, or nullopt when all match. `threads` > 1 spreads the pages over
// that many threads; the answer is the same.
std::optional<std::uint32_t> firstMismatchingPage(const CodeDirectory& cd, ByteView slice,
                                                  unsigned threads);

}  // namespace platform::security
