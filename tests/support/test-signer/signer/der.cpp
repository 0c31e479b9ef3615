#include "tests/support/test-signer/signer/der.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace test_signer::der {

namespace {

struct Asn1ObjectDeleter {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};

Bytes timeText(uint8_t tag, const char* format, std::time_t at) {
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  size_t n = std::strftime(text, sizeof text, format, &parts);
  return tlv(tag, std::span(reinterpret_cast<const uint8_t*>(text), n));
}

}  // namespace

Bytes tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes length;
    for (size_t rest = n; rest != 0; rest >>= 8) length.insert(length.begin(), uint8_t(rest));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    append(out, length);
  }
  append(out, content);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) append(out, part);
  return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) { return tlv(0x30, join(parts)); }

Bytes setInOrder(std::initializer_list<Bytes> parts) { return tlv(0x31, join(parts)); }

Bytes setInOrder(const std::vector<Bytes>& parts) {
  Bytes content;
  for (const Bytes& part : parts) append(content, part);
  return tlv(0x31, content);
}

Bytes contextTag(uint8_t n, std::span<const uint8_t> content) {
  return tlv(static_cast<uint8_t>(0xa0 | n), content);
}

Bytes oid(const char* dotted) {
  std::unique_ptr<ASN1_OBJECT, Asn1ObjectDeleter> object(OBJ_txt2obj(dotted, 1));
  if (!object) return {};
  int n = i2d_ASN1_OBJECT(object.get(), nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  uint8_t* cursor = out.data();
  i2d_ASN1_OBJECT(object.get(), &cursor);
  return out;
}

Bytes integer(uint64_t value) {
  Bytes content;
  do {
    content.insert(content.begin(), static_cast<uint8_t>(value));
    value >>= 8;
  } while (value != 0);
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  return tlv(0x02, content);
}

Bytes null() { return {0x05, 0x00}; }

Bytes octetString(std::span<const uint8_t> content) { return tlv(0x04, content); }

Bytes utcTime(std::time_t at) { return timeText(0x17, "%y%m%d%H%M%SZ", at); }

Bytes generalizedTime(std::time_t at) { return timeText(0x18, "%Y%m%d%H%M%SZ", at); }

Bytes algorithm(const char* dotted) { return sequence({oid(dotted), null()}); }

namespace {

struct Element {
  size_t headerSize;
  size_t contentSize;
};

bool readElement(std::span<const uint8_t> der, Element& out) {
  if (der.size() < 2 || (der[0] & 0x1f) == 0x1f) return false;
  size_t length = der[1];
  size_t header = 2;
  if (length & 0x80) {
    size_t octets = length & 0x7f;
    if (octets == 0 || octets > sizeof(size_t) || der.size() < 2 + octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | der[2 + i];
    header += octets;
  }
  if (length > der.size() - header) return false;
  out = {header, length};
  return true;
}

}  // namespace

Bytes withIndefiniteLengths(std::span<const uint8_t> der, int levels) {
  Element element{};
  if (!readElement(der, element)) return Bytes(der.begin(), der.end());
  std::span<const uint8_t> whole = der.first(element.headerSize + element.contentSize);
  if (levels <= 0 || (der[0] & 0x20) == 0) return Bytes(whole.begin(), whole.end());
  Bytes out{der[0], 0x80};
  std::span<const uint8_t> rest = whole.subspan(element.headerSize);
  while (!rest.empty()) {
    Element child{};
    if (!readElement(rest, child)) return Bytes(whole.begin(), whole.end());
    append(out, withIndefiniteLengths(rest, levels - 1));
    rest = rest.subspan(child.headerSize + child.contentSize);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace test_signer::der
