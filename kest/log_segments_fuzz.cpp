// Whatever names a folder holds, retention removes only entries that have
// a segment's exact name, and never the live file itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kest/log_segments.h"
#include "kest/record_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // First line: the live file's path; the others: the entries of its folder.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = input.find('\n'); end != std::string::npos;
       end = input.find('\n', start)) {
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(input.substr(start));
  kest::LogNameParts parts = kest::splitLogPath(lines[0]);
  std::vector<std::string> entries(lines.begin() + 1, lines.end());
  std::vector<std::string> removals =
      kest::chooseRetentionRemovals(parts, {"03-07-2021", "03-06-2021"}, entries);
  for (const std::string& removed : removals) {
    if (removed == parts.liveName || !kest::segmentTimeOf(parts, removed)) __builtin_trap();
    bool listed = false;
    for (const std::string& entry : entries) listed = listed || entry == removed;
    if (!listed) __builtin_trap();
  }
  std::string segment = kest::segmentPathFor(parts, "03-07-2021 14-05-09");
  if (segment == lines[0]) __builtin_trap();  // a segment never overwrites the live file
  kest::carriesAccessToken(input);
  return 0;
}
