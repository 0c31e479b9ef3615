// Path operations on UTF-8 byte strings that give the results of the
// platform's string path methods, case by case. They treat the text purely as
// text: nothing here touches the file system or expands "~".
//
// Every operation first checks that its inputs are well-formed UTF-8 (strict:
// overlong forms, encoded surrogates and code points above U+10FFFF are
// refused). A text that is not has no platform string, so the operation
// yields no result (std::nullopt).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The receiver with every run of "/" collapsed into one and a trailing "/"
// dropped (a lone "/" stays). The form every other operation works on.
std::optional<std::string> standardizeSlashes(std::string_view path);

// The text after the last "/" of the collapsed path; "/" stays "/", "" stays "".
std::optional<std::string> lastPathComponent(std::string_view path);

// The collapsed path without its last component and the "/" before it; an
// absolute one-component path gives "/", a relative one "".
std::optional<std::string> stringByDeletingLastPathComponent(std::string_view path);

// An empty receiver gives the collapsed component; otherwise the collapsed
// form of receiver + "/" + component.
std::optional<std::string> stringByAppendingPathComponent(std::string_view path,
                                                          std::string_view component);

// The text after the last "." of the last component; "" when there is none
// (a component whose only "." is its first character, ".", ".." and a name
// ending in "." have none).
std::optional<std::string> pathExtension(std::string_view path);

// The collapsed path without its last extension and dot; unchanged when it
// has no extension.
std::optional<std::string> stringByDeletingPathExtension(std::string_view path);

// The collapsed path + "." + extension. No result when the path has no last
// component ("", "/") or the extension contains "/". An empty extension
// gives the collapsed path without a trailing dot.
std::optional<std::string> stringByAppendingPathExtension(std::string_view path,
                                                          std::string_view extension);

enum class ComparisonResult { kOrderedAscending = -1, kOrderedSame = 0, kOrderedDescending = 1 };

// Case-sensitive, non-numeric ordering by UTF-16 code units, a proper prefix
// first. Canonically equivalent but differently encoded texts (composed and
// decomposed accents) are not recognised as equal: they order by their code
// units.
std::optional<ComparisonResult> compare(std::string_view left, std::string_view right);

}  // namespace platform::foundation
