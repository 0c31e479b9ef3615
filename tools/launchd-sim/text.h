// Small text helpers shared by the simulator's parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launchd_sim {

// A whole decimal number (optional leading '-'), nothing else; nullopt otherwise.
std::optional<int64_t> parseInteger(std::string_view text);

// Splits at the first `separator`; nullopt when it does not occur.
std::optional<std::pair<std::string_view, std::string_view>> splitOnce(std::string_view text,
                                                                       char separator);

// The lines of `text` without their line breaks; a last line without a break
// counts, an empty text has no lines.
std::vector<std::string_view> splitLines(std::string_view text);

// `lines` each followed by "\n".
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace launchd_sim
