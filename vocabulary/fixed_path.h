// A path put together at compile time from a folder and names, so that a
// fixed path has one spelling (its parts) and still exists before main runs,
// with no initialisation order between files.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace validator {

template <std::size_t Size>  // counting the terminating zero
struct FixedPath {
  std::array<char, Size> text{};

  constexpr const char* c_str() const { return text.data(); }
  constexpr std::string_view view() const { return {text.data(), Size - 1}; }
  std::string str() const { return std::string(view()); }
};

namespace fixed_path_detail {

// The size of a folder's text, its terminating zero included.
template <typename Folder>
struct SizeOf;
template <std::size_t Size>
struct SizeOf<char[Size]> {
  static constexpr std::size_t value = Size;
};
template <std::size_t Size>
struct SizeOf<FixedPath<Size>> {
  static constexpr std::size_t value = Size;
};

template <std::size_t Size>
constexpr std::string_view viewOf(const char (&text)[Size]) {
  return {text, Size - 1};
}
template <std::size_t Size>
constexpr std::string_view viewOf(const FixedPath<Size>& path) {
  return path.view();
}

}  // namespace fixed_path_detail

// "<folder>/<name>"; the folder (a text or a FixedPath) is given without a
// trailing "/".
template <typename Folder, std::size_t NameSize>
constexpr auto joinFixedPath(const Folder& folder, const char (&name)[NameSize]) {
  constexpr std::size_t kFolderSize = fixed_path_detail::SizeOf<std::remove_cv_t<Folder>>::value;
  FixedPath<kFolderSize + NameSize> path;
  const std::string_view folderText = fixed_path_detail::viewOf(folder);
  std::size_t at = 0;
  for (char c : folderText) path.text[at++] = c;
  path.text[at++] = '/';
  for (std::size_t i = 0; i + 1 < NameSize; ++i) path.text[at++] = name[i];
  path.text[at] = '\0';
  return path;
}

}  // namespace validator
