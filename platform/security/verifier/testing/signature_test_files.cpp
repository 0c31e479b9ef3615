#include "platform/security/verifier/testing/signature_test_files.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <fstream>
#include <iterator>

#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/superblob.h"

namespace platform::security::testing {

namespace {

void writeU32BE(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  EXPECT_TRUE(stream) << path;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

std::string readFileText(const std::string& path) {
  auto bytes = readFile(path);
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(stream.good()) << path;
}

SignatureReport checkValidityOf(const std::string& path, const VerifyOptions& options) {
  std::unique_ptr<StaticCode> code;
  Status opened = StaticCode::createWithPath(path, code);
  if (!opened.ok()) {
    SignatureReport report;
    report.status = opened;
    return report;
  }
  return code->checkValidity(options);
}

SignatureLayout layoutOf(const std::vector<std::uint8_t>& file, std::size_t index) {
  SignatureLayout layout;
  MachOContainer container;
  ByteView bytes(file.data(), file.size());
  EXPECT_TRUE(parseContainer(bytes, container).ok());
  if (index >= container.slices.size() || !container.slices[index].signature) {
    ADD_FAILURE() << "slice " << index << " has no signature";
    return layout;
  }
  const auto& slice = container.slices[index];
  layout.sliceOffset = slice.offset;
  layout.superBlobOffset = slice.offset + slice.signature->dataOffset;
  SuperBlob superBlob;
  EXPECT_TRUE(parseSuperBlob(*bytes.from(layout.superBlobOffset), superBlob).ok());
  auto fileOffsetOf = [&](const Blob& blob) {
    return static_cast<std::uint64_t>(blob.bytes.data() - file.data());
  };
  if (const Blob* cd = superBlob.find(kSlotCodeDirectory)) {
    layout.codeDirectoryOffset = fileOffsetOf(*cd);
    layout.codeDirectoryLength = static_cast<std::uint32_t>(cd->bytes.size());
    layout.hashOffset = *cd->bytes.readU32BE(16);
    layout.identOffset = *cd->bytes.readU32BE(20);
  }
  if (const Blob* requirements = superBlob.find(kSlotRequirements)) {
    layout.requirementsOffset = fileOffsetOf(*requirements);
  }
  if (const Blob* cms = superBlob.find(kSlotSignature)) {
    layout.cmsBlobOffset = fileOffsetOf(*cms);
    layout.cmsBlobLength = static_cast<std::uint32_t>(cms->bytes.size());
  }
  return layout;
}

std::vector<std::uint8_t> withoutTimestamp(const std::vector<std::uint8_t>& file,
                                           std::size_t index) {
  SignatureLayout layout = layoutOf(file, index);
  const unsigned char* cursor = file.data() + layout.cmsBlobOffset + 8;
  CmsHandle cms(d2i_CMS_ContentInfo(nullptr, &cursor, layout.cmsBlobLength - 8));
  EXPECT_TRUE(cms);
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  int at = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
  EXPECT_GE(at, 0);
  X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(signer, at));
  unsigned char* encoded = nullptr;
  int length = i2d_CMS_ContentInfo(cms.get(), &encoded);
  EXPECT_GT(length, 0);
  EXPECT_LE(static_cast<std::uint32_t>(length), layout.cmsBlobLength - 8);

  std::vector<std::uint8_t> copy = file;
  std::uint64_t payload = layout.cmsBlobOffset + 8;
  std::fill(copy.begin() + static_cast<std::ptrdiff_t>(payload),
            copy.begin() + static_cast<std::ptrdiff_t>(layout.cmsBlobOffset + layout.cmsBlobLength),
            0);
  std::copy(encoded, encoded + length, copy.begin() + static_cast<std::ptrdiff_t>(payload));
  OPENSSL_free(encoded);
  std::uint32_t newBlobLength = static_cast<std::uint32_t>(length) + 8;
  writeU32BE(copy, layout.cmsBlobOffset + 4, newBlobLength);
  // The CMS blob is the last one, so the SuperBlob shrinks by as much.
  std::uint32_t superLength =
      *ByteView(copy.data(), copy.size()).readU32BE(layout.superBlobOffset + 4);
  EXPECT_EQ(layout.cmsBlobOffset + layout.cmsBlobLength, layout.superBlobOffset + superLength);
  writeU32BE(copy, layout.superBlobOffset + 4,
             superLength - (layout.cmsBlobLength - newBlobLength));
  return copy;
}

}  // namespace platform::security::testing
