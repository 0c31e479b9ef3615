#include "tools/macho-link-finish/link_finish.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace macho_link_finish {
namespace {

// <mach-o/loader.h>, <mach-o/nlist.h> and the kernel's code signing blobs
// (xnu osfmk/kern/cs_blobs.h), by value: this runs on a build host that
// has none of those headers.
constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kExecute = 0x2;
constexpr std::uint32_t kWeakDefines = 0x8000;
constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::uint32_t kSymtab = 0x2;
constexpr std::uint32_t kDysymtab = 0xb;
constexpr std::uint32_t kDyldInfo = 0x22;
constexpr std::uint32_t kDyldInfoOnly = 0x80000022;
constexpr std::uint32_t kCodeSignature = 0x1d;
constexpr std::uint32_t kDyldExportsTrie = 0x80000033;
constexpr std::uint32_t kDyldChainedFixups = 0x80000034;
constexpr std::uint32_t kSegmentReadOnly = 0x10;  // SG_READ_ONLY
constexpr std::uint32_t kProtWrite = 0x2;
constexpr std::uint8_t kStab = 0xe0;
constexpr std::uint8_t kPrivateExtern = 0x10;
constexpr std::uint8_t kTypeMask = 0x0e;
constexpr std::uint8_t kExternal = 0x01;
constexpr std::uint8_t kSectionDefined = 0x0e;
constexpr std::uint32_t kIndirectLocal = 0x80000000;
constexpr std::uint32_t kIndirectAbsolute = 0x40000000;
constexpr std::size_t kNlistSize = 16;
constexpr std::uint32_t kSuperBlobMagic = 0xfade0cc0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xfade0c02;
constexpr std::uint32_t kCmsSlot = 0x10000;
constexpr std::uint32_t kCodeDirectorySlot = 0;
constexpr std::uint32_t kAlternateCodeDirectories = 0x1000;
constexpr std::uint32_t kAdhocFlag = 0x2;  // CS_ADHOC
constexpr std::uint32_t kEmptyBlobLength = 8;

class Bytes {
 public:
  explicit Bytes(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint32_t le32(std::uint64_t at) const { return load(at, 4, false); }
  std::uint64_t le64(std::uint64_t at) const { return load(at, 8, false); }
  std::uint32_t be32(std::uint64_t at) const { return static_cast<std::uint32_t>(load(at, 4, true)); }
  void putLe32(std::uint64_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::uint8_t* at(std::uint64_t offset) { return bytes_.data() + offset; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::uint64_t load(std::uint64_t at, int width, bool bigEndian) const {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint64_t byte = bytes_[at + (bigEndian ? i : width - 1 - i)];
      value = (value << 8) | byte;
    }
    return value;
  }
  std::vector<std::uint8_t>& bytes_;
};

struct Layout {
  std::uint64_t textVmaddr = 0;
  bool haveText = false;
  std::uint64_t dataConstCommand = 0;  // 0: no __DATA_CONST
  std::uint64_t symtab = 0, dysymtab = 0, dyldInfo = 0, codeSignature = 0;
};

std::string segmentName(Bytes& b, std::uint64_t command) {
  const char* name = reinterpret_cast<const char*>(b.at(command + 8));
  return std::string(name, strnlen(name, 16));
}

std::optional<std::string> readLayout(Bytes& b, Layout& layout) {
  if (!b.holds(0, kHeaderSize) || b.le32(0) != kMagic64) return "not a thin 64-bit Mach-O file";
  if (b.le32(12) != kExecute) return "not an executable";
  if (b.le32(24) & kWeakDefines) {
    return "it has weak definitions that dyld coalesces at load time; hiding them would change "
           "which definition its references bind to";
  }
  const std::uint32_t count = b.le32(16);
  const std::uint64_t end = kHeaderSize + static_cast<std::uint64_t>(b.le32(20));
  if (!b.holds(0, end)) return "load commands past the end of the file";
  std::uint64_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 8 > end) return "load commands past their size";
    const std::uint32_t cmd = b.le32(at);
    const std::uint32_t size = b.le32(at + 4);
    if (size < 8 || size % 8 != 0 || size > end - at) return "a load command of a bad size";
    auto need = [&](std::uint32_t minimum) { return size >= minimum; };
    switch (cmd) {
      case kSegment64:
        if (!need(72)) return "a short segment command";
        if (segmentName(b, at) == "__TEXT") {
          layout.textVmaddr = b.le64(at + 24);
          layout.haveText = b.le64(at + 40) == 0;
        } else if (segmentName(b, at) == "__DATA_CONST") {
          layout.dataConstCommand = at;
        }
        break;
      case kSymtab:
        if (!need(24) || layout.symtab) return "a bad or second LC_SYMTAB";
        layout.symtab = at;
        break;
      case kDysymtab:
        if (!need(80) || layout.dysymtab) return "a bad or second LC_DYSYMTAB";
        layout.dysymtab = at;
        break;
      case kDyldInfo:
      case kDyldInfoOnly:
        if (!need(48) || layout.dyldInfo) return "a bad or second LC_DYLD_INFO";
        layout.dyldInfo = at;
        break;
      case kCodeSignature:
        if (!need(16) || layout.codeSignature) return "a bad or second LC_CODE_SIGNATURE";
        layout.codeSignature = at;
        break;
      case kDyldExportsTrie:
      case kDyldChainedFixups:
        return "chained fixups and LC_DYLD_EXPORTS_TRIE are not handled";
      default:
        break;
    }
    at += size;
  }
  if (!layout.haveText) return "no __TEXT segment at the start of the file";
  if (!layout.symtab || !layout.dysymtab || !layout.dyldInfo) {
    return "no LC_SYMTAB, LC_DYSYMTAB or LC_DYLD_INFO_ONLY";
  }
  return std::nullopt;
}

// ---- the export trie -------------------------------------------------------

void appendUleb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::size_t ulebSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >>= 7) ++size;
  return size;
}

std::optional<std::uint64_t> readUleb(const std::vector<std::uint8_t>& in, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= in.size()) return std::nullopt;
    const std::uint8_t byte = in[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
  return std::nullopt;
}

struct TrieNode {
  std::optional<std::uint64_t> address;
  std::vector<std::pair<std::string, std::unique_ptr<TrieNode>>> children;
  std::size_t offset = 0;
};

void insert(TrieNode& node, std::string_view name, std::uint64_t address) {
  if (name.empty()) {
    node.address = address;
    return;
  }
  for (auto& [edge, child] : node.children) {
    std::size_t common = 0;
    while (common < edge.size() && common < name.size() && edge[common] == name[common]) ++common;
    if (common == 0) continue;
    if (common < edge.size()) {  // split the edge where the names part
      auto middle = std::make_unique<TrieNode>();
      middle->children.emplace_back(edge.substr(common), std::move(child));
      edge.resize(common);
      child = std::move(middle);
    }
    insert(*child, name.substr(common), address);
    return;
  }
  auto leaf = std::make_unique<TrieNode>();
  leaf->address = address;
  node.children.emplace_back(std::string(name), std::move(leaf));
}

void collect(TrieNode& node, std::vector<TrieNode*>& order) {
  order.push_back(&node);
  for (auto& entry : node.children) collect(*entry.second, order);
}

std::vector<std::uint8_t> terminalOf(const TrieNode& node) {
  std::vector<std::uint8_t> info;
  if (node.address) {
    appendUleb(info, 0);  // EXPORT_SYMBOL_FLAGS_KIND_REGULAR
    appendUleb(info, *node.address);
  }
  return info;
}

std::size_t nodeSize(const TrieNode& node) {
  const std::size_t terminal = terminalOf(node).size();
  std::size_t size = ulebSize(terminal) + terminal + 1;
  for (const auto& [edge, child] : node.children) size += edge.size() + 1 + ulebSize(child->offset);
  return size;
}

}  // namespace

const std::vector<std::string>& keptExports() {
  static const std::vector<std::string> kept = {"__mh_execute_header", "_main"};
  return kept;
}

std::vector<std::uint8_t> buildExportTrie(
    const std::vector<std::pair<std::string, std::uint64_t>>& exports) {
  TrieNode root;
  for (const auto& [name, address] : exports) insert(root, name, address);
  std::vector<TrieNode*> order;
  collect(root, order);
  // A child's offset is a ULEB128 whose length moves every node after it:
  // lay the nodes out again until no offset moves (as ld64 does).
  for (bool moved = true; moved;) {
    moved = false;
    std::size_t offset = 0;
    for (TrieNode* node : order) {
      if (node->offset != offset) moved = true;
      node->offset = offset;
      offset += nodeSize(*node);
    }
  }
  std::vector<std::uint8_t> out;
  for (const TrieNode* node : order) {
    const auto terminal = terminalOf(*node);
    appendUleb(out, terminal.size());
    out.insert(out.end(), terminal.begin(), terminal.end());
    out.push_back(static_cast<std::uint8_t>(node->children.size()));
    for (const auto& [edge, child] : node->children) {
      out.insert(out.end(), edge.begin(), edge.end());
      out.push_back(0);
      appendUleb(out, child->offset);
    }
  }
  while (out.size() % 8 != 0) out.push_back(0);
  return out;
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> readExportTrie(
    const std::vector<std::uint8_t>& trie) {
  std::vector<std::pair<std::string, std::uint64_t>> exports;
  if (trie.empty()) return exports;
  std::set<std::size_t> visited;
  std::vector<std::pair<std::size_t, std::string>> pending = {{0, ""}};
  while (!pending.empty()) {
    auto [at, prefix] = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(at).second) return std::nullopt;  // a cycle or a shared node
    auto terminal = readUleb(trie, at);
    if (!terminal || *terminal > trie.size() - at) return std::nullopt;
    if (*terminal != 0) {
      std::size_t info = at;
      auto flags = readUleb(trie, info);
      auto address = readUleb(trie, info);
      if (!flags || !address) return std::nullopt;
      exports.emplace_back(prefix, *address);
    }
    at += *terminal;
    if (at >= trie.size()) return std::nullopt;
    const std::uint8_t children = trie[at++];
    for (std::uint8_t i = 0; i < children; ++i) {
      const auto nul = std::find(trie.begin() + static_cast<std::ptrdiff_t>(at), trie.end(), 0);
      if (nul == trie.end()) return std::nullopt;
      std::string edge(trie.begin() + static_cast<std::ptrdiff_t>(at), nul);
      at = static_cast<std::size_t>(nul - trie.begin()) + 1;
      auto child = readUleb(trie, at);
      if (!child || *child >= trie.size()) return std::nullopt;
      pending.emplace_back(*child, prefix + edge);
    }
  }
  return exports;
}

namespace {

// ---- the symbol table ------------------------------------------------------

struct SymbolTable {
  std::uint64_t symbolsAt = 0, stringsAt = 0;
  std::uint32_t count = 0, stringsSize = 0;
  std::uint32_t locals = 0, externals = 0, undefined = 0;
  std::uint64_t indirectAt = 0;
  std::uint32_t indirectCount = 0;
};

std::optional<std::string> readSymbolTable(Bytes& b, const Layout& layout, SymbolTable& table) {
  table.symbolsAt = b.le32(layout.symtab + 8);
  table.count = b.le32(layout.symtab + 12);
  table.stringsAt = b.le32(layout.symtab + 16);
  table.stringsSize = b.le32(layout.symtab + 20);
  if (!b.holds(table.symbolsAt, static_cast<std::uint64_t>(table.count) * kNlistSize) ||
      !b.holds(table.stringsAt, table.stringsSize)) {
    return "the symbol table lies outside the file";
  }
  const std::uint64_t d = layout.dysymtab;
  table.locals = b.le32(d + 12);
  table.externals = b.le32(d + 20);
  table.undefined = b.le32(d + 28);
  // The one order every linked image has: locals, defined externals,
  // undefined ones, back to back from the first symbol.
  if (b.le32(d + 8) != 0 || b.le32(d + 16) != table.locals ||
      b.le32(d + 24) != static_cast<std::uint64_t>(table.locals) + table.externals ||
      static_cast<std::uint64_t>(table.locals) + table.externals + table.undefined != table.count) {
    return "the symbol table is not in the order locals, defined externals, undefined";
  }
  // Tables of contents, modules and relocation entries name symbols by
  // index too; a linked executable has none, and none are rewritten here.
  for (std::uint64_t field : {36u, 44u, 52u, 68u, 76u}) {
    if (b.le32(d + field) != 0) return "it has relocation entries or a table of contents";
  }
  table.indirectAt = b.le32(d + 56);
  table.indirectCount = b.le32(d + 60);
  if (!b.holds(table.indirectAt, static_cast<std::uint64_t>(table.indirectCount) * 4)) {
    return "the indirect symbol table lies outside the file";
  }
  return std::nullopt;
}

std::optional<std::string> symbolName(Bytes& b, const SymbolTable& table, std::uint32_t index) {
  const std::uint32_t strx = b.le32(table.symbolsAt + std::uint64_t{index} * kNlistSize);
  if (strx >= table.stringsSize) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(b.at(table.stringsAt + strx));
  const std::size_t length = strnlen(start, table.stringsSize - strx);
  if (length == table.stringsSize - strx) return std::nullopt;
  return std::string(start, length);
}

// Moves every defined external but the kept ones into the locals, as private
// externs, keeping their order; renumbers the indirect symbols that name them.
std::optional<std::string> localizeSymbols(Bytes& b, const Layout& layout, SymbolTable& table,
                                           std::vector<std::pair<std::string, std::uint64_t>>& kept,
                                           FinishReport& report) {
  const std::uint32_t first = table.locals;
  const std::uint32_t last = table.locals + table.externals;
  std::vector<std::uint32_t> hidden, exported;
  for (std::uint32_t i = first; i < last; ++i) {
    const std::uint64_t entry = table.symbolsAt + std::uint64_t{i} * kNlistSize;
    const std::uint8_t type = *b.at(entry + 4);
    if ((type & kStab) || !(type & kExternal)) return "a defined external that is not external";
    auto name = symbolName(b, table, i);
    if (!name) return "a symbol name outside the string table";
    const auto& keep = keptExports();
    if (std::find(keep.begin(), keep.end(), *name) != keep.end()) {
      if ((type & kTypeMask) != kSectionDefined) return *name + " is not defined in a section";
      exported.push_back(i);
      kept.emplace_back(*name, b.le64(entry + 8) - layout.textVmaddr);
    } else {
      hidden.push_back(i);
    }
  }
  std::vector<std::uint32_t> order = hidden;
  order.insert(order.end(), exported.begin(), exported.end());
  std::vector<std::uint8_t> moved(static_cast<std::size_t>(table.externals) * kNlistSize);
  std::map<std::uint32_t, std::uint32_t> renumbered;
  for (std::uint32_t slot = 0; slot < order.size(); ++slot) {
    const std::uint8_t* from = b.at(table.symbolsAt + std::uint64_t{order[slot]} * kNlistSize);
    std::memcpy(moved.data() + std::size_t{slot} * kNlistSize, from, kNlistSize);
    if (slot < hidden.size()) {
      std::uint8_t& type = moved[std::size_t{slot} * kNlistSize + 4];
      type = static_cast<std::uint8_t>((type & ~kExternal) | kPrivateExtern);
    }
    renumbered[order[slot]] = first + slot;
  }
  std::memcpy(b.at(table.symbolsAt + std::uint64_t{first} * kNlistSize), moved.data(), moved.size());
  for (std::uint32_t i = 0; i < table.indirectCount; ++i) {
    const std::uint64_t at = table.indirectAt + std::uint64_t{i} * 4;
    const std::uint32_t index = b.le32(at);
    if (index & (kIndirectLocal | kIndirectAbsolute)) continue;
    if (auto it = renumbered.find(index); it != renumbered.end()) b.putLe32(at, it->second);
  }
  const std::uint64_t d = layout.dysymtab;
  b.putLe32(d + 12, table.locals + static_cast<std::uint32_t>(hidden.size()));
  b.putLe32(d + 16, table.locals + static_cast<std::uint32_t>(hidden.size()));
  b.putLe32(d + 20, static_cast<std::uint32_t>(exported.size()));
  report.symbolsMadeLocal = hidden.size();
  return std::nullopt;
}

// Whether a binding table looks a symbol up in the image itself or in every
// image (ordinal 0, -1 or -2): such a lookup would miss a symbol hidden here.
std::optional<std::string> bindsToItself(Bytes& b, std::uint64_t at, std::uint32_t size) {
  if (!b.holds(at, size)) return "a binding table outside the file";
  const std::vector<std::uint8_t> table(b.at(at), b.at(at) + size);
  const std::string malformed = "a malformed binding table";
  for (std::size_t i = 0; i < table.size();) {
    const std::uint8_t opcode = table[i] & 0xf0;
    ++i;
    auto skipUleb = [&] { return readUleb(table, i).has_value(); };
    switch (opcode) {
      case 0x00: case 0x10: case 0x50: case 0x90: case 0xb0: break;
      case 0x30:  // BIND_OPCODE_SET_DYLIB_SPECIAL_IMM
        return "it binds a symbol to itself or by flat lookup";
      case 0x40:  // the symbol's name
        while (i < table.size() && table[i] != 0) ++i;
        if (i++ >= table.size()) return malformed;
        break;
      case 0x20: case 0x60: case 0x70: case 0x80: case 0xa0:
        if (!skipUleb()) return malformed;
        break;
      case 0xc0:
        if (!skipUleb() || !skipUleb()) return malformed;
        break;
      default:  // threaded binds belong to chained fixups
        return "a binding opcode this does not read";
    }
  }
  return std::nullopt;
}

std::optional<std::string> rewriteExports(Bytes& b, const Layout& layout,
                                          const std::vector<std::pair<std::string, std::uint64_t>>& kept,
                                          FinishReport& report) {
  const std::uint64_t info = layout.dyldInfo;
  if (b.le32(info + 28) != 0) return "it has a weak binding table";
  for (std::uint64_t table : {16u, 32u}) {
    if (auto refused = bindsToItself(b, b.le32(info + table), b.le32(info + table + 4))) return refused;
  }
  const std::uint64_t at = b.le32(info + 40);
  const std::uint32_t size = b.le32(info + 44);
  if (!b.holds(at, size)) return "the export trie lies outside the file";
  const std::vector<std::uint8_t> old(b.at(at), b.at(at) + size);
  auto before = readExportTrie(old);
  if (!before) return "the export trie is malformed";
  for (const auto& entry : kept) {
    if (std::find(before->begin(), before->end(), entry) == before->end()) {
      return entry.first + " is a defined external the export trie does not hold at its address";
    }
  }
  const auto trie = buildExportTrie(kept);
  if (trie.size() > size) return "the new export trie does not fit where the old one was";
  std::fill(b.at(at), b.at(at) + size, 0);
  std::copy(trie.begin(), trie.end(), b.at(at));
  b.putLe32(info + 44, static_cast<std::uint32_t>(trie.size()));
  report.exportsBefore = before->size();
  report.exportsAfter = kept.size();
  return std::nullopt;
}

void protectDataConst(Bytes& b, const Layout& layout, FinishReport& report) {
  if (!layout.dataConstCommand) return;
  const std::uint64_t flags = layout.dataConstCommand + 68;
  const bool writable = b.le32(layout.dataConstCommand + 60) & kProtWrite;
  if (writable && !(b.le32(flags) & kSegmentReadOnly)) {
    b.putLe32(flags, b.le32(flags) | kSegmentReadOnly);
    report.dataConstMadeReadOnly = true;
  }
}

// ---- the ad hoc signature ---------------------------------------------------

const EVP_MD* digestOf(std::uint8_t hashType, std::uint8_t hashSize) {
  switch (hashType) {
    case 1: return hashSize == 20 ? EVP_sha1() : nullptr;
    case 2: return hashSize == 32 ? EVP_sha256() : nullptr;
    case 3: return hashSize == 20 ? EVP_sha256() : nullptr;  // SHA-256 cut to 20 bytes
    case 4: return hashSize == 48 ? EVP_sha384() : nullptr;
    default: return nullptr;
  }
}

std::optional<std::string> rehashDirectory(Bytes& b, std::uint64_t cd, std::uint64_t cdLength,
                                           std::uint64_t signatureAt, FinishReport& report) {
  if (cdLength < 44 || !b.holds(cd, cdLength)) return "a short CodeDirectory";
  const std::uint32_t hashOffset = b.be32(cd + 16);
  const std::uint32_t codeSlots = b.be32(cd + 28);
  const std::uint32_t codeLimit = b.be32(cd + 32);
  const std::uint8_t hashSize = *b.at(cd + 36);
  const std::uint8_t pageShift = *b.at(cd + 39);
  const EVP_MD* digest = digestOf(*b.at(cd + 37), hashSize);
  if (!digest) return "a CodeDirectory hash this does not make";
  if (pageShift < 9 || pageShift > 20) return "a CodeDirectory page size this does not make";
  if (codeLimit == 0 || codeLimit > signatureAt) return "a CodeDirectory code limit past the signature";
  const std::uint64_t page = std::uint64_t{1} << pageShift;
  if (codeSlots != (codeLimit + page - 1) / page) return "a CodeDirectory that does not cover its code";
  if (hashOffset > cdLength || std::uint64_t{codeSlots} * hashSize > cdLength - hashOffset) {
    return "CodeDirectory hashes past its end";
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (std::uint32_t i = 0; i < codeSlots; ++i) {
    const std::uint64_t start = std::uint64_t{i} * page;
    const std::uint64_t length = std::min<std::uint64_t>(page, codeLimit - start);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int valueSize = 0;
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), b.at(start), length) != 1 ||
        EVP_DigestFinal_ex(context.get(), value, &valueSize) != 1) {
      return "hashing a code page failed";
    }
    std::memcpy(b.at(cd + hashOffset + std::uint64_t{i} * hashSize), value, hashSize);
    ++report.pagesRehashed;
  }
  return std::nullopt;
}

std::optional<std::string> rehashAdhocSignature(Bytes& b, const Layout& layout, FinishReport& report) {
  if (!layout.codeSignature) return std::nullopt;
  const std::uint64_t at = b.le32(layout.codeSignature + 8);
  const std::uint64_t size = b.le32(layout.codeSignature + 12);
  if (size < 12 || !b.holds(at, size) || b.be32(at) != kSuperBlobMagic) {
    return "the code signature is not a SuperBlob";
  }
  const std::uint64_t length = b.be32(at + 4);
  const std::uint64_t count = b.be32(at + 8);
  if (length > size || count > (length - 12) / 8) return "the SuperBlob's index lies outside it";
  bool directory = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t type = b.be32(at + 12 + i * 8);
    const std::uint64_t offset = b.be32(at + 16 + i * 8);
    if (offset + 8 > length) return "a SuperBlob entry outside it";
    const std::uint64_t blobLength = b.be32(at + offset + 4);
    if (blobLength < 8 || blobLength > length - offset) return "a SuperBlob entry outside it";
    if (type == kCmsSlot && blobLength > kEmptyBlobLength) {
      return "it is signed by a signer; only an ad hoc signature is made again";
    }
    if (type == kCodeDirectorySlot ||
        (type >= kAlternateCodeDirectories && type < kAlternateCodeDirectories + 5)) {
      if (b.be32(at + offset) != kCodeDirectoryMagic) return "a CodeDirectory slot without one";
      if (!(b.be32(at + offset + 12) & kAdhocFlag)) return "a CodeDirectory that is not ad hoc";
      if (auto refused = rehashDirectory(b, at + offset, blobLength, at, report)) return refused;
      directory = true;
    }
  }
  if (!directory) return "a code signature without a CodeDirectory";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> finishExecutable(std::vector<std::uint8_t>& image, FinishReport& report) {
  std::vector<std::uint8_t> work = image;
  Bytes b(work);
  Layout layout;
  if (auto refused = readLayout(b, layout)) return refused;
  SymbolTable table;
  if (auto refused = readSymbolTable(b, layout, table)) return refused;
  FinishReport finished;
  std::vector<std::pair<std::string, std::uint64_t>> kept;
  if (auto refused = localizeSymbols(b, layout, table, kept, finished)) return refused;
  if (auto refused = rewriteExports(b, layout, kept, finished)) return refused;
  protectDataConst(b, layout, finished);
  // Last: the page hashes are taken over every byte changed above.
  if (auto refused = rehashAdhocSignature(b, layout, finished)) return refused;
  image = std::move(work);
  report = finished;
  return std::nullopt;
}

}  // namespace macho_link_finish
