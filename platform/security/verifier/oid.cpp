#include "platform/security/verifier/oid.h"

#include "platform/security/verifier/openssl_handles.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>
#include <vector>

namespace platform::security {
namespace {

using ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Real OIDs are a few dozen bytes; the bound keeps the DER length short-form
// and refuses absurd input early.
constexpr std::size_t kMaxOidBytes = 127;

}  // namespace

std::optional<std::string> oidBytesFromText(std::string_view text) {
  if (text.empty() || text.size() > 4 * kMaxOidBytes) return std::nullopt;
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
  }
  const std::string terminated(text);
  ObjectPtr object(OBJ_txt2obj(terminated.c_str(), 1));
  if (!object) return std::nullopt;
  const unsigned char* content = OBJ_get0_data(object.get());
  const std::size_t length = OBJ_length(object.get());
  if (content == nullptr || length == 0 || length > kMaxOidBytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(content), length);
}

std::optional<std::string> oidTextFromBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxOidBytes) return std::nullopt;
  // A sub-identifier never ends on a continuation byte, and never starts with
  // a padding byte 0x80 (DER's minimal encoding).
  if ((static_cast<unsigned char>(bytes.back()) & 0x80) != 0) return std::nullopt;
  bool startOfArc = true;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (startOfArc && byte == 0x80) return std::nullopt;
    startOfArc = (byte & 0x80) == 0;
  }
  std::vector<unsigned char> der;
  der.push_back(V_ASN1_OBJECT);
  der.push_back(static_cast<unsigned char>(bytes.size()));
  der.insert(der.end(), bytes.begin(), bytes.end());
  const unsigned char* cursor = der.data();
  ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(der.size())));
  if (!object) return std::nullopt;
  const int needed = OBJ_obj2txt(nullptr, 0, object.get(), 1);
  if (needed <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  OBJ_obj2txt(text.data(), needed + 1, object.get(), 1);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

}  // namespace platform::security
