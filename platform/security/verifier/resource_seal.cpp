#include "platform/security/verifier/resource_seal.h"

#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/property_list.h"
#include "platform/security/verifier/superblob.h"
#include "vocabulary/unique_descriptor.h"

namespace platform::security {

namespace {

using validator::UniqueDescriptor;
using Type = PlistValue::Type;

namespace fs = std::filesystem;

// Every refusal names the file and the result the platform gives for it.
Status broken(std::string message, std::uint32_t slot = kSlotResourceDirectory) {
  Status status;
  status.error = SignatureError::kResourceSealBroken;
  status.message = std::move(message);
  status.slot = slot;
  return status;
}

// ---------------------------------------------------------------------------
// Rules: ResourceBuilder (resources.cpp) and the exclusions
// BundleDiskRep::adjustResources (bundlediskrep.cpp) adds to them.

enum RuleFlag : std::uint32_t {
  kOptional = 0x01,
  kOmitted = 0x02,
  kNested = 0x04,
};

// A rule's pattern as far as it is a plain string test, which spares the
// regular expression engine the patterns signers actually write: "^" then
// literals, where a group of literal alternatives stands for each of them
// ("^(Frameworks|PlugIns|Library/(Automator|Spotlight))/"), ending open,
// with ".*" or with "$"; or "^.*" before such literals (anywhere in the
// path); or "^(.*/)?" before them (a whole last component); or "^[^/]+$"
// (one component).
struct LiteralPattern {
  enum class Start { kAnchored, kAnywhere, kLastComponent, kOneComponent } start = Start::kAnchored;
  std::vector<std::string> literals;  // one of them must match
  bool toEnd = false;

  bool matches(std::string_view path) const {
    if (start == Start::kOneComponent) {
      return !path.empty() && path.find('/') == std::string_view::npos;
    }
    for (const auto& literal : literals) {
      if (matchesOne(path, literal)) return true;
    }
    return false;
  }

 private:
  bool matchesOne(std::string_view path, std::string_view literal) const {
    switch (start) {
      case Start::kAnywhere:
        return toEnd ? path.ends_with(literal) : path.find(literal) != std::string_view::npos;
      case Start::kLastComponent:
        return path == literal ||
               (path.size() > literal.size() && path.ends_with(literal) &&
                path[path.size() - literal.size() - 1] == '/');
      default:
        return toEnd ? path == literal : path.starts_with(literal);
    }
  }
};

bool isMeta(char c) { return std::strchr("\\[]{}().+*?^$|", c) != nullptr; }

constexpr std::size_t kMaxExpandedLiterals = 64;

// The literal strings a sequence of literal characters and groups of
// alternatives stands for; nullopt for anything else. `at` moves past what
// was read; a sequence ends at the text's end or at ')' or '|'.
std::optional<std::vector<std::string>> expandSequence(std::string_view text, std::size_t& at,
                                                       int depth) {
  std::vector<std::string> out = {""};
  while (at < text.size() && text[at] != ')' && text[at] != '|') {
    char c = text[at];
    std::vector<std::string> piece;
    if (c == '\\') {
      if (at + 1 >= text.size() || !isMeta(text[at + 1])) return std::nullopt;
      piece = {std::string(1, text[at + 1])};
      at += 2;
    } else if (c == '(') {
      if (depth > 4) return std::nullopt;
      ++at;
      for (;;) {
        auto alternative = expandSequence(text, at, depth + 1);
        if (!alternative) return std::nullopt;
        piece.insert(piece.end(), alternative->begin(), alternative->end());
        if (at >= text.size()) return std::nullopt;
        if (text[at++] == ')') break;
      }
    } else if (isMeta(c)) {
      return std::nullopt;
    } else {
      piece = {std::string(1, c)};
      ++at;
    }
    // A quantifier after the piece makes it no literal.
    if (at < text.size() && std::strchr("*+?{", text[at]) != nullptr) return std::nullopt;
    if (out.size() * piece.size() > kMaxExpandedLiterals) return std::nullopt;
    std::vector<std::string> joined;
    for (const auto& head : out) {
      for (const auto& tail : piece) joined.push_back(head + tail);
    }
    out = std::move(joined);
  }
  return out;
}

std::optional<LiteralPattern> asLiteral(std::string_view pattern) {
  LiteralPattern literal;
  if (pattern == "^[^/]+$") {
    literal.start = LiteralPattern::Start::kOneComponent;
    return literal;
  }
  if (!pattern.starts_with("^")) return std::nullopt;
  pattern.remove_prefix(1);
  if (pattern.starts_with("(.*/)?")) {
    literal.start = LiteralPattern::Start::kLastComponent;
    pattern.remove_prefix(6);
    if (!pattern.ends_with("$") || pattern.ends_with("\\$")) return std::nullopt;
  } else if (pattern.starts_with(".*")) {
    literal.start = LiteralPattern::Start::kAnywhere;
    pattern.remove_prefix(2);
  }
  if (pattern.ends_with(".*") && !pattern.ends_with("\\.*")) {
    pattern.remove_suffix(2);
  } else if (pattern.ends_with("$") && !pattern.ends_with("\\$")) {
    literal.toEnd = true;
    pattern.remove_suffix(1);
  }
  std::size_t at = 0;
  auto literals = expandSequence(pattern, at, 0);
  if (!literals || at != pattern.size()) return std::nullopt;
  literal.literals = std::move(*literals);
  return literal;
}

// The literal text a match must start with, for patterns the engine must
// run: "^" and plain characters up to the first special one, less a last
// character a quantifier follows; none when an alternation could bypass it.
std::string requiredPrefix(std::string_view pattern) {
  if (!pattern.starts_with("^")) return {};
  int depth = 0;
  bool bracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '[') {
      bracket = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      return {};
    }
  }
  std::string prefix;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && isMeta(pattern[i + 1])) {
      prefix.push_back(pattern[++i]);
    } else if (isMeta(c)) {
      if ((c == '*' || c == '?' || c == '{') && !prefix.empty()) prefix.pop_back();
      break;
    } else {
      prefix.push_back(c);
    }
  }
  return prefix;
}

class Rule {
 public:
  Rule(std::string source, std::uint32_t weight, std::uint32_t flags)
      : source_(std::move(source)), weight_(weight), flags_(flags) {}
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  ~Rule() {
    if (compiled_) regfree(&regex_);
  }

  // False when the pattern does not compile (errSecCSResourceRulesInvalid).
  bool compile() {
    literal_ = asLiteral(source_);
    if (literal_) return true;
    prefix_ = requiredPrefix(source_);
    compiled_ = regcomp(&regex_, source_.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    return compiled_;
  }

  bool matches(const std::string& path) const {
    if (literal_) return literal_->matches(path);
    if (!std::string_view(path).starts_with(prefix_)) return false;
    return regexec(&regex_, path.c_str(), 0, nullptr, 0) == 0;
  }

  const std::string& source() const { return source_; }
  std::uint32_t weight() const { return weight_; }
  std::uint32_t flags() const { return flags_; }

 private:
  std::string source_;
  std::uint32_t weight_;
  std::uint32_t flags_;
  std::optional<LiteralPattern> literal_;
  std::string prefix_;
  regex_t regex_{};
  bool compiled_ = false;
};

// What ResourceBuilder::findRule decides for one path.
struct Decision {
  bool excluded = false;  // an exclusion: the metadata, the receipt, the executable
  const Rule* rule = nullptr;  // the heaviest match; none: no rule covers the path
  std::uint32_t flags() const { return rule ? rule->flags() : 0; }
  bool scanned() const { return !excluded && rule != nullptr && !(rule->flags() & kOmitted); }
};

class RuleSet {
 public:
  explicit RuleSet(std::string executable) : executable_(std::move(executable)) {}

  Status add(const std::string& pattern, const PlistValue& value);

  // findRule: an exclusion wins at once; otherwise the heaviest match, the
  // first of equal weights. The exclusions adjustResources adds are
  // anchored literals: "^_CodeSignature$", "^CodeResources$",
  // "^_MASReceipt$" and the main executable.
  Decision decide(const std::string& path) const {
    Decision decision;
    if (path == "_CodeSignature" || path == "CodeResources" || path == "_MASReceipt" ||
        path == executable_) {
      decision.excluded = true;
      return decision;
    }
    for (const auto& rule : rules_) {
      if (rule->matches(path) && (!decision.rule || rule->weight() > decision.rule->weight())) {
        decision.rule = rule.get();
      }
    }
    return decision;
  }

  // ResourceBuilder::includes, for the target of a link.
  bool includes(const std::string& path) const {
    auto slash = path.find('/');
    if (slash != std::string::npos && decide(path.substr(0, slash)).excluded) return false;
    Decision decision = decide(path);
    if (decision.excluded) return path == executable_;  // the executable is a soft target
    return decision.scanned();
  }

 private:
  std::string executable_;
  std::vector<std::unique_ptr<Rule>> rules_;
};

// cfNumber<unsigned int> (cfutilities.h): the number as a long long, which
// CFNumberGetValue refuses when that loses anything, then cut to 32 bits.
std::optional<std::uint32_t> ruleWeight(const PlistValue& number) {
  if (number.is(Type::kInteger)) {
    if (!number.integerFits()) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(number.integer()));
  }
  double real = number.real();
  if (!std::isfinite(real) || std::trunc(real) != real || real < -9223372036854775808.0 ||
      real >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(real)));
}

// A key of a rule dictionary that, when present, must be a boolean.
std::optional<bool> flagOf(const PlistValue& rule, std::string_view key, bool& sound) {
  const PlistValue* value = rule.find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is(Type::kBoolean)) {
    sound = false;
    return std::nullopt;
  }
  return value->boolean();
}

// ResourceBuilder::addRule: `true` is a plain rule, `false` an omission;
// a dictionary may carry a numeric weight and boolean omit, optional and
// nested flags; anything else is errSecCSResourceRulesInvalid.
Status RuleSet::add(const std::string& pattern, const PlistValue& value) {
  auto invalid = [&](const std::string& why) {
    return broken("resource rule " + pattern + " " + why + " (errSecCSResourceRulesInvalid)");
  };
  std::uint32_t weight = 1;
  std::uint32_t flags = 0;
  if (value.is(Type::kBoolean)) {
    if (!value.boolean()) flags |= kOmitted;
  } else if (value.is(Type::kDictionary)) {
    if (const PlistValue* number = value.find("weight")) {
      if (!number->isNumber()) return invalid("has a weight that is not a number");
      auto read = ruleWeight(*number);
      if (!read) return invalid("has a weight that is not a whole number");
      weight = *read;
    }
    bool sound = true;
    if (flagOf(value, "omit", sound).value_or(false)) flags |= kOmitted;
    if (flagOf(value, "optional", sound).value_or(false)) flags |= kOptional;
    if (flagOf(value, "nested", sound).value_or(false)) flags |= kNested;
    if (!sound) return invalid("has a flag that is not a boolean");
  } else {
    return invalid("is neither a dictionary nor a boolean");
  }
  auto rule = std::make_unique<Rule>(pattern, weight, flags);
  if (!rule->compile()) return invalid("does not compile");
  rules_.push_back(std::move(rule));
  return Status::success();
}

// isOmitRule (StaticCode.cpp): `false`, or a dictionary whose omit is true.
bool isOmitRule(const PlistValue& value) {
  if (value.is(Type::kBoolean)) return !value.boolean();
  const PlistValue* omit = value.find("omit");
  return omit != nullptr && omit->is(Type::kBoolean) && omit->boolean();
}

// SecStaticCode::hasWeakResourceRules (StaticCode.cpp) with the omissions
// BundleDiskRep::allowedResourceOmissions allows: a seal is weak without
// the catch-all rule set to true, or with any other omission.
bool hasWeakRules(const PlistValue& rules, int version) {
  static const std::set<std::string, std::less<>> kAllowedOmissions = {
      "^(.*/)?\\.DS_Store$", "^Info\\.plist$", "^PkgInfo$",
      "^Resources/.*\\.lproj/locversion.plist$"};
  std::string_view catchAll = version == 1 ? "^Resources/" : "^.*";
  bool coversAll = false;
  bool forbiddenOmission = false;
  for (const auto& [pattern, value] : rules.entries()) {
    if (pattern == catchAll && value->is(Type::kBoolean) && value->boolean()) {
      coversAll = true;
      continue;
    }
    if (isOmitRule(*value) && !kAllowedOmissions.contains(pattern)) forbiddenOmission = true;
  }
  return !coversAll || forbiddenOmission;
}

// ---------------------------------------------------------------------------
// Sealed entries: ResourceSeal (resources.cpp).

struct Seal {
  const PlistValue* dictionary = nullptr;  // the entry (a bare <data> is {hash = ...})
  const PlistValue* bareHash = nullptr;
  const PlistValue* link = nullptr;
  bool nested = false;
  bool optional = false;

  // ResourceSeal::hash: "hash" for SHA-1, "hash<type>" for the others,
  // falling back to "hash"; must be data.
  const PlistValue* hash(std::uint8_t hashType) const {
    if (bareHash != nullptr) return bareHash;
    std::string name = hashType == kHashTypeSha1 ? "hash" : "hash" + std::to_string(hashType);
    const PlistValue* value = dictionary->find(name);
    if (value == nullptr) value = dictionary->find("hash");
    return value != nullptr && value->is(Type::kData) ? value : nullptr;
  }
};

// A data value is the old form with just a hash; a dictionary may hold a
// requirement (nested code) or a symlink, each a string, and a boolean
// optional. Anything else is errSecCSResourcesInvalid.
std::optional<Seal> readSeal(const PlistValue& entry) {
  Seal seal;
  if (entry.is(Type::kData)) {
    seal.bareHash = &entry;
    return seal;
  }
  if (!entry.is(Type::kDictionary)) return std::nullopt;
  seal.dictionary = &entry;
  if (const PlistValue* requirement = entry.find("requirement")) {
    if (!requirement->is(Type::kString)) return std::nullopt;
    seal.nested = true;
  } else if (const PlistValue* link = entry.find("symlink")) {
    if (!link->is(Type::kString)) return std::nullopt;
    seal.link = link;
  }
  if (const PlistValue* optional = entry.find("optional")) {
    if (!optional->is(Type::kBoolean)) return std::nullopt;
    seal.optional = optional->boolean();
  }
  return seal;
}

Status invalidSeal(const std::string& key) {
  return broken("resource entry is malformed: " + key + " (errSecCSResourcesInvalid)");
}

// ---------------------------------------------------------------------------
// Reading files through descriptors of the folders the walk opened.

// The digests of files, one per hash type, each file read once; its
// digest contexts and buffer serve every file of the walk.
class FileHasher {
 public:
  explicit FileHasher(const std::vector<std::uint8_t>& hashTypes)
      : hashTypes_(hashTypes), buffer_(64 * 1024) {
    for (std::size_t i = 0; i < hashTypes_.size(); ++i) contexts_.emplace_back(EVP_MD_CTX_new());
  }

  // Nullopt when the file cannot be read.
  const std::vector<std::vector<std::uint8_t>>* digest(int file) {
    for (std::size_t i = 0; i < hashTypes_.size(); ++i) {
      if (!contexts_[i] ||
          EVP_DigestInit_ex2(contexts_[i].get(), evpDigestFor(hashTypes_[i]), nullptr) != 1) {
        return nullptr;
      }
    }
    for (;;) {
      ssize_t count = ::read(file, buffer_.data(), buffer_.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return nullptr;
      if (count == 0) break;
      for (auto& context : contexts_) {
        if (EVP_DigestUpdate(context.get(), buffer_.data(), static_cast<std::size_t>(count)) != 1) {
          return nullptr;
        }
      }
    }
    digests_.resize(hashTypes_.size());
    for (std::size_t i = 0; i < hashTypes_.size(); ++i) {
      digests_[i].resize(EVP_MAX_MD_SIZE);
      unsigned int length = 0;
      if (EVP_DigestFinal_ex(contexts_[i].get(), digests_[i].data(), &length) != 1) return nullptr;
      digests_[i].resize(std::min<std::size_t>(length, hashSizeOf(hashTypes_[i])));
    }
    return &digests_;
  }

 private:
  const std::vector<std::uint8_t>& hashTypes_;
  std::vector<EvpMdCtxHandle> contexts_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::vector<std::uint8_t>> digests_;
};

std::optional<std::vector<std::uint8_t>> readWholeFile(int file) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    ssize_t count = ::read(file, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + count);
  }
}

// A regular file `name` in `folder`, never through a link, and never
// waiting on a FIFO swapped in after a stat.
UniqueDescriptor openRegularFile(int folder, const char* name) {
  UniqueDescriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return UniqueDescriptor();
  }
  return file;
}

UniqueDescriptor openFolder(int parent, const char* name) {
  return UniqueDescriptor(
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The file type a directory entry names, as a mode; 0 when unknown.
mode_t modeOfType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

struct FolderEntry {
  std::string name;
  mode_t mode = 0;  // 0: could not be looked at
};

// The entries of an open folder, by name, without "." and "..". The type
// comes from the folder itself where the file system keeps it there, else
// from a look at the entry; `withPermissions` always looks.
std::optional<std::vector<FolderEntry>> listFolder(int folder, bool withPermissions = false) {
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    mode_t mode = withPermissions ? 0 : modeOfType(entry->d_type);
    if (mode == 0) {
      struct stat info {};
      if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) mode = info.st_mode;
    }
    entries.push_back({std::string(name), mode});
    errno = 0;
  }
  bool complete = errno == 0;
  ::closedir(stream);
  if (!complete) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<std::string> linkText(int folder, const std::string& name) {
  std::string target(4096, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------
// The walk: SecStaticCode::validateResources and ResourceBuilder::scan.

class SealWalk {
 public:
  SealWalk(const PlistValue& files, const RuleSet& rules, int version,
           std::vector<std::uint8_t> hashTypes, const fs::path& bundleRoot,
           const SealOptions& options)
      : files_(files),
        rules_(rules),
        version_(version),
        hashTypes_(std::move(hashTypes)),
        bundleRoot_(bundleRoot),
        options_(options),
        visited_(files.entries().size(), false),
        hasher_(hashTypes_) {}

  Status run(int contents) {
    auto status = walk(contents);
    if (!status.ok()) return status;
    return checkLeftovers();
  }

 private:
  // One open folder on the way down; the walk keeps one descriptor per
  // level and no path buffer, so it reaches any depth.
  struct Level {
    UniqueDescriptor folder;
    std::string prefix;  // the folder's path relative to Contents/, with '/'
    std::vector<FolderEntry> entries;
    std::size_t next = 0;
  };

  Status walk(int contents) {
    std::vector<Level> stack;
    Level top;
    top.folder = UniqueDescriptor(::fcntl(contents, F_DUPFD_CLOEXEC, 0));
    auto listed = top.folder.valid() ? listFolder(top.folder.get()) : std::nullopt;
    if (!listed) return broken("cannot list the bundle's Contents folder");
    top.entries = std::move(*listed);
    stack.push_back(std::move(top));
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.entries.size()) {
        stack.pop_back();
        continue;
      }
      const FolderEntry& entry = level.entries[level.next++];
      std::string relative = level.prefix + entry.name;
      if (S_ISDIR(entry.mode)) {
        std::optional<Level> inner;
        auto status = enterFolder(level, entry, relative, inner);
        if (!status.ok()) return status;
        if (inner) stack.push_back(std::move(*inner));
        continue;
      }
      auto status = visit(level.folder.get(), entry, relative);
      if (!status.ok()) return status;
    }
    return Status::success();
  }

  // FTS_D: a folder a nested rule matches is code of its own when its name
  // has an extension; an excluded one is skipped whole; the walk goes into
  // every other one, omitted or not. FTS_DNR fails only strict validation.
  Status enterFolder(const Level& level, const FolderEntry& entry, const std::string& relative,
                     std::optional<Level>& inner) {
    Decision decision = rules_.decide(relative);
    if (decision.excluded) return Status::success();
    if (decision.rule && (decision.flags() & kNested) &&
        entry.name.find('.') != std::string::npos) {
      return validate(-1, entry, relative, true);
    }
    Level next;
    next.folder = openFolder(level.folder.get(), entry.name.c_str());
    std::optional<std::vector<FolderEntry>> listed;
    if (next.folder.valid()) listed = listFolder(next.folder.get());
    if (!listed) {
      if (errno == EMFILE || errno == ENFILE) {
        return broken("bundle folders nest deeper than this process can open: " + relative);
      }
      if (options_.strict) {
        return broken("bundle folder cannot be read: " + relative +
                      " (errSecCSSignatureNotVerifiable)");
      }
      return Status::success();
    }
    next.entries = std::move(*listed);
    next.prefix = relative + "/";
    inner = std::move(next);
    return Status::success();
  }

  // FTS_F and FTS_SL go to their rule; a link named .DS_Store is refused
  // before any rule; anything else fails strict validation, omitted or not,
  // and is passed over otherwise.
  Status visit(int folder, const FolderEntry& entry, const std::string& relative) {
    bool isLink = S_ISLNK(entry.mode);
    if (!S_ISREG(entry.mode) && !isLink) {
      if (options_.strict) {
        return broken("bundle entry is neither a file, a folder nor a link: " + relative +
                      " (errSecCSResourceNotSupported)");
      }
      return Status::success();
    }
    if (isLink && equalsIgnoringCase(entry.name, ".DS_Store")) {
      return broken(".DS_Store is a symbolic link: " + relative + " (errSecCSDSStoreSymlink)");
    }
    Decision decision = rules_.decide(relative);
    if (!decision.scanned()) return Status::success();
    return validate(folder, entry, relative, false);
  }

  // SecStaticCode::validateResource for one entry the rules scan.
  Status validate(int folder, const FolderEntry& entry, const std::string& relative,
                  bool nestedFolder) {
    const auto& entries = files_.entries();
    auto at = std::lower_bound(
        entries.begin(), entries.end(), relative,
        [](const auto& item, const std::string& key) { return item.first < key; });
    bool isLink = S_ISLNK(entry.mode);
    if (at == entries.end() || at->first != relative) {
      if (version_ == 1 && isLink) return Status::success();  // version 1 ignores links
      return broken("unsealed file in the bundle: " + relative);
    }
    visited_[static_cast<std::size_t>(at - entries.begin())] = true;
    auto seal = readSeal(*at->second);
    if (!seal) return invalidSeal(relative);
    if (seal->nested) {
      if (isLink) return broken("sealed nested code is now a symbolic link: " + relative);
      return broken("nested code in the bundle is not supported: " + relative);
    }
    if (nestedFolder) return broken("sealed resource is now a folder: " + relative);
    if (seal->link) {
      if (!isLink) return broken("sealed symbolic link is now a file: " + relative);
      return checkLink(folder, entry, relative, seal->link->text());
    }
    std::vector<const PlistValue*> expected;
    for (std::uint8_t type : hashTypes_) {
      const PlistValue* hash = seal->hash(type);
      if (hash == nullptr) return invalidSeal(relative);
      expected.push_back(hash);
    }
    if (isLink) return broken("sealed resource is now a symbolic link: " + relative);
    UniqueDescriptor file = openRegularFile(folder, entry.name.c_str());
    if (!file.valid()) {
      if (seal->optional) return Status::success();
      return broken("sealed resource is missing: " + relative);
    }
    const auto* digests = hasher_.digest(file.get());
    if (digests == nullptr) return broken("sealed resource cannot be read: " + relative);
    for (std::size_t i = 0; i < hashTypes_.size(); ++i) {
      // The platform compares the digest's own length of the sealed bytes
      // (DynamicHash::verify); a shorter value cannot match.
      const std::string& sealed = expected[i]->text();
      const auto& actual = (*digests)[i];
      if (sealed.size() < actual.size() ||
          std::memcmp(sealed.data(), actual.data(), actual.size()) != 0) {
        return broken("sealed resource was modified: " + relative);
      }
    }
    return Status::success();
  }

  // validateSymlinkResource: the link's text as sealed; under strict
  // validation with restricted links, a relative one must resolve inside
  // the bundle to something the seal covers, an absolute one into /System/
  // or /Library/.
  Status checkLink(int folder, const FolderEntry& entry, const std::string& relative,
                   const std::string& sealed) {
    auto text = linkText(folder, entry.name);
    if (!text) return broken("sealed symbolic link cannot be read: " + relative);
    if (*text != sealed) return broken("sealed symbolic link was changed: " + relative);
    if (!options_.strict || !options_.restrictSymlinks) return Status::success();
    if (linkStaysInside(relative, *text)) return Status::success();
    return broken("symbolic link leads outside the bundle: " + relative +
                  " (errSecCSInvalidSymlink)");
  }

  bool linkStaysInside(const std::string& relative, const std::string& text) const {
    fs::path contents = bundleRoot_ / "Contents";
    fs::path start = text.starts_with("/") ? fs::path(text)
                                           : (contents / relative).parent_path() / text;
    std::error_code error;
    fs::path resolved = fs::canonical(start, error);
    if (error) return false;
    std::string target = resolved.string();
    if (text.starts_with("/")) {
      for (std::string_view allowed : {"/System/", "/Library/"}) {
        if (target.size() > allowed.size() && target.starts_with(allowed)) return true;
      }
      return false;
    }
    fs::path root = fs::canonical(contents, error);
    if (error) return false;
    std::string base = root.string() + "/";
    if (!target.starts_with(base)) return false;
    return rules_.includes(target.substr(base.size()));
  }

  // SecStaticCode::checkOptionalResource: what the walk did not meet must
  // be a well-formed seal marked optional.
  Status checkLeftovers() const {
    const auto& entries = files_.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (visited_[i]) continue;
      auto seal = readSeal(*entries[i].second);
      if (!seal) return invalidSeal(entries[i].first);
      if (!seal->optional) return broken("sealed resource is missing: " + entries[i].first);
    }
    return Status::success();
  }

  const PlistValue& files_;
  const RuleSet& rules_;
  int version_;
  std::vector<std::uint8_t> hashTypes_;
  fs::path bundleRoot_;
  const SealOptions& options_;
  std::vector<bool> visited_;
  FileHasher hasher_;
};

// ---------------------------------------------------------------------------
// The bundle around the executable.

struct Bundle {
  fs::path root;          // the folder holding Contents/
  std::string executable;  // its name in Contents/MacOS/
};

// DiskRep::bestGuess treats a file as a bundle's main executable only when
// the bundle says so (_CFBundleCreateWithExecutableURLIfMightBeBundle): it
// sits in <bundle>/Contents/MacOS/ and the Info.plist's CFBundleExecutable
// names it, or, without that key, the bundle's name less its extension.
std::optional<Bundle> bundleOf(const std::string& executablePath) {
  fs::path executable(executablePath);
  fs::path folder = executable.parent_path();
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") {
    return std::nullopt;
  }
  Bundle bundle{folder.parent_path().parent_path(), executable.filename().string()};
  UniqueDescriptor contents(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!contents.valid()) return std::nullopt;
  UniqueDescriptor info = openRegularFile(contents.get(), "Info.plist");
  if (!info.valid()) return std::nullopt;
  auto bytes = readWholeFile(info.get());
  if (!bytes) return std::nullopt;
  PlistNode plist = readOnePropertyList(ByteView(bytes->data(), bytes->size()));
  if (!plist || !plist->is(Type::kDictionary)) return std::nullopt;
  std::string named;
  if (const PlistValue* key = plist->find("CFBundleExecutable")) {
    if (!key->is(Type::kString)) return std::nullopt;
    named = key->text();
  } else {
    named = bundle.root.stem().string();
  }
  if (named != bundle.executable) return std::nullopt;
  return bundle;
}

bool sameDigest(const std::vector<std::uint8_t>& actual, ByteView expected) {
  return actual.size() == expected.size() &&
         std::equal(actual.begin(), actual.end(), expected.data());
}

bool sealsSlot(const CodeDirectory& cd, std::uint32_t slot) {
  return cd.nSpecialSlots >= slot && !cd.specialSlot(slot).isAllZero();
}

// The bytes of a file the CodeDirectories bind through `slot`, checked
// against each of them.
Status readBoundFile(int contents, const char* folder, const char* name,
                     const std::vector<CodeDirectory>& cds, std::uint32_t slot,
                     std::vector<std::uint8_t>& bytes) {
  UniqueDescriptor parent = folder == nullptr
                                ? UniqueDescriptor(::fcntl(contents, F_DUPFD_CLOEXEC, 0))
                                : openFolder(contents, folder);
  UniqueDescriptor file;
  if (parent.valid()) file = openRegularFile(parent.get(), name);
  std::optional<std::vector<std::uint8_t>> read;
  if (file.valid()) read = readWholeFile(file.get());
  if (!read) return broken(std::string("sealed bundle file is missing: ") + name, slot);
  bytes = std::move(*read);
  for (const auto& cd : cds) {
    if (!sealsSlot(cd, slot)) continue;
    if (!sameDigest(digestOf(cd.hashType, ByteView(bytes.data(), bytes.size())),
                    cd.specialSlot(slot))) {
      return broken(std::string(name) + " does not match special slot -" + std::to_string(slot),
                    slot);
    }
  }
  return Status::success();
}

// BundleDiskRep::setup's DirValidator on the bundle's root (only Contents
// and a few Finder files, not executable) and validateMetaDirectory on
// _CodeSignature (regular files the signature uses, or an empty
// CodeSignature): errSecCSUnsealedAppRoot otherwise.
Status checkStrictStructure(const Bundle& bundle, int contents) {
  UniqueDescriptor root(::open(bundle.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto rootEntries = root.valid() ? listFolder(root.get(), true) : std::nullopt;
  if (!rootEntries) return broken("cannot list the bundle's root (errSecCSUnsealedAppRoot)");
  for (const auto& entry : *rootEntries) {
    if (entry.name == "Contents" && S_ISDIR(entry.mode)) continue;
    bool finderFile = entry.name == ".LSOverride" || entry.name == ".DS_Store" ||
                      entry.name == "Icon\r" || entry.name == ".SoftwareDepot.tracking";
    if (finderFile && S_ISREG(entry.mode) && (entry.mode & 0111) == 0) continue;
    return broken("unsealed entry beside Contents: " + entry.name + " (errSecCSUnsealedAppRoot)");
  }
  UniqueDescriptor meta = openFolder(contents, "_CodeSignature");
  auto metaEntries = meta.valid() ? listFolder(meta.get()) : std::nullopt;
  if (!metaEntries) return Status::success();
  for (const auto& entry : *metaEntries) {
    bool allowed = S_ISREG(entry.mode) && entry.name == "CodeResources";
    if (S_ISREG(entry.mode) && entry.name == "CodeSignature") {
      struct stat info {};
      allowed = ::fstatat(meta.get(), "CodeSignature", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                info.st_size == 0;
    }
    if (!allowed) {
      return broken("unsealed entry in _CodeSignature: " + entry.name +
                    " (errSecCSUnsealedAppRoot)");
    }
  }
  return Status::success();
}

// SecStaticCode::resourceDictionary and loadResources: the seal must keep
// the version 1 sections as dictionaries; files2 makes it version 2, whose
// rules2 and files2 must be dictionaries too.
Status checkSealedFiles(const Bundle& bundle, int contents,
                        const std::vector<CodeDirectory>& cds, const std::vector<std::uint8_t>& seal,
                        const SealOptions& options) {
  PlistNode root = readOnePropertyList(ByteView(seal.data(), seal.size()));
  if (!root || !root->is(Type::kDictionary)) {
    return broken("_CodeSignature/CodeResources is not a property list");
  }
  const PlistValue* rules1 = root->find("rules");
  const PlistValue* files1 = root->find("files");
  if (!rules1 || !rules1->is(Type::kDictionary) || !files1 || !files1->is(Type::kDictionary)) {
    return broken(
        "_CodeSignature/CodeResources lacks its rules and files sections "
        "(errSecCSResourcesNotFound)");
  }
  int version = 1;
  const PlistValue* rules = rules1;
  const PlistValue* files = files1;
  if (root->find("files2") != nullptr) {
    version = 2;
    rules = root->find("rules2");
    files = root->find("files2");
    if (!rules || !rules->is(Type::kDictionary) || !files->is(Type::kDictionary)) {
      return broken(
          "_CodeSignature/CodeResources has files2 without a rules2 dictionary "
          "(errSecCSResourcesInvalid)");
    }
  }
  if (options.strict) {
    if (hasWeakRules(*rules, version)) {
      return broken("resource rules omit more than the platform allows (errSecCSWeakResourceRules)");
    }
    if (version == 1) {
      return broken("resource seal is of version 1 only (errSecCSWeakResourceEnvelope)");
    }
  }
  RuleSet ruleSet("MacOS/" + bundle.executable);
  for (const auto& [pattern, value] : rules->entries()) {
    auto status = ruleSet.add(pattern, *value);
    if (!status.ok()) return status;
  }
  std::vector<std::uint8_t> hashTypes;
  for (const auto& cd : cds) {
    if (std::find(hashTypes.begin(), hashTypes.end(), cd.hashType) == hashTypes.end()) {
      hashTypes.push_back(cd.hashType);
    }
  }
  return SealWalk(*files, ruleSet, version, std::move(hashTypes), bundle.root, options)
      .run(contents);
}

Status checkStandalone(const std::vector<CodeDirectory>& cds,
                       std::optional<ByteView> embeddedInfoPlist, const SealOptions& options) {
  for (const auto& cd : cds) {
    if (sealsSlot(cd, kSlotResourceDirectory) && !options.skipBundleFiles) {
      return broken("bundle files are sealed but the code is not inside a bundle",
                    kSlotResourceDirectory);
    }
    if (!sealsSlot(cd, kSlotInfoPlist)) continue;
    if (!embeddedInfoPlist) {
      return broken("Info.plist is sealed but the code carries none and is not in a bundle",
                    kSlotInfoPlist);
    }
    if (!sameDigest(digestOf(cd.hashType, *embeddedInfoPlist), cd.specialSlot(kSlotInfoPlist))) {
      return broken("embedded Info.plist does not match special slot -1", kSlotInfoPlist);
    }
  }
  return Status::success();
}

}  // namespace

std::optional<bool> resourceRuleMatches(const std::string& pattern, const std::string& path) {
  Rule rule(pattern, 1, 0);
  if (!rule.compile()) return std::nullopt;
  return rule.matches(path);
}

Status checkResourceSeal(const std::string& executablePath,
                         const std::vector<CodeDirectory>& codeDirectories,
                         std::optional<ByteView> embeddedInfoPlist, const SealOptions& options) {
  auto bundle = bundleOf(executablePath);
  if (!bundle) return checkStandalone(codeDirectories, embeddedInfoPlist, options);
  if (options.skipBundleFiles) return Status::success();
  fs::path contentsPath = bundle->root / "Contents";
  UniqueDescriptor contents(::open(contentsPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!contents.valid()) return broken("cannot open the bundle: " + contentsPath.string());
  bool sealsInfo = false;
  bool sealsResources = true;
  for (const auto& cd : codeDirectories) {
    sealsInfo = sealsInfo || sealsSlot(cd, kSlotInfoPlist);
    sealsResources = sealsResources && sealsSlot(cd, kSlotResourceDirectory);
  }
  std::vector<std::uint8_t> bytes;
  if (sealsInfo) {
    auto status =
        readBoundFile(contents.get(), nullptr, "Info.plist", codeDirectories, kSlotInfoPlist, bytes);
    if (!status.ok()) return status;
  }
  // A bundle has resources; code that seals none cannot be its executable.
  if (!sealsResources) {
    return broken("the bundle's executable seals no resources (errSecCSResourcesNotFound)");
  }
  auto status = readBoundFile(contents.get(), "_CodeSignature", "CodeResources", codeDirectories,
                              kSlotResourceDirectory, bytes);
  if (!status.ok()) return status;
  if (options.strict) {
    status = checkStrictStructure(*bundle, contents.get());
    if (!status.ok()) return status;
  }
  return checkSealedFiles(*bundle, contents.get(), codeDirectories, bytes, options);
}

}  // namespace platform::security
