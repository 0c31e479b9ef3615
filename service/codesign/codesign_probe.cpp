// codesign-probe [--console-user] FILE...
// What the platform answers to the validator's own Security calls, one
// tab-separated line per call and file, so that the answers of a Mac and of
// the Linux stand-in can be compared line by line (scripts/mac-acceptance).
// The calls, in the order the check makes them (code_signature.cpp):
//   FILE  create        SecStaticCodeCreateWithPath's OSStatus
//   FILE  information   SecCodeCopySigningInformation's OSStatus
//   FILE  certificates  how many certificates the information holds
//   FILE  signer        the accepted signer name the leaf matched, or -
//   FILE  validity      SecStaticCodeCheckValidity's OSStatus, with the check's
//                       flags and no requirement
//   FILE  requirement   the same with the check's requirement for that signer
//                       (- when no signer matched)
//   FILE  verdict       accept or refuse: validateCodeSignature itself
// FILE is printed as its last path component. With --console-user, first
//   console-user  uid          SCDynamicStoreCopyConsoleUser's uid, or (none)
//   console-user  loginwindow  yes when the name it answers is "loginwindow"
// Built with the product's signer settings; exits 0 whatever it answers.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "service/codesign/cf_owned.h"
#include "service/codesign/code_signature.h"
#include "service/codesign/signature_requirement.h"
#include "service/codesign/signing_settings.h"
#include "validator_version.h"

namespace {

using validator::CFOwned;

void line(const std::string& file, const char* call, const std::string& answer) {
  std::cout << file << '\t' << call << '\t' << answer << '\n';
}

void probe(const std::string& path) {
  const std::string file = path.substr(path.find_last_of('/') + 1);
  const CFOwned<CFStringRef> pathText = validator::utf8String(path.c_str());
  const CFOwned<CFURLRef> url(
      pathText ? CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathText.get(),
                                               kCFURLPOSIXPathStyle, false)
               : nullptr);
  CFOwned<SecStaticCodeRef> code;
  const OSStatus created =
      url ? SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out()) : errSecCSObjectRequired;
  line(file, "create", std::to_string(created));
  if (created == errSecSuccess && code) {
    CFOwned<CFDictionaryRef> information;
    line(file, "information",
         std::to_string(SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation,
                                                      information.out())));
    CFArrayRef certificates = nullptr;
    if (information && CFDictionaryContainsKey(information.get(), kSecCodeInfoCertificates)) {
      CFTypeRef entry = CFDictionaryGetValue(information.get(), kSecCodeInfoCertificates);
      if (entry != nullptr && CFGetTypeID(entry) == CFArrayGetTypeID()) {
        certificates = static_cast<CFArrayRef>(entry);
      }
    }
    line(file, "certificates", std::to_string(certificates ? CFArrayGetCount(certificates) : 0));
    const auto names = validator::acceptedSignerNames(validator::signingSettings(), {});
    const auto signer =
        certificates ? validator::matchSignerName(certificates, names) : std::optional<std::string>{};
    line(file, "signer", signer.value_or("-"));
    const SecCSFlags flags = validator::validationFlags(path);
    line(file, "validity", std::to_string(SecStaticCodeCheckValidity(code.get(), flags, nullptr)));
    std::string requirementAnswer = "-";
    if (signer) {
      // None when the requirement cannot be written for this signer.
      const std::optional<std::string> text = validator::signatureRequirementText(path, "", *signer);
      const CFOwned<CFStringRef> requirementText =
          text ? validator::utf8String(text->c_str()) : CFOwned<CFStringRef>();
      CFOwned<SecRequirementRef> requirement;
      const OSStatus made = requirementText ? SecRequirementCreateWithString(
                                                  requirementText.get(), kSecCSDefaultFlags,
                                                  requirement.out())
                                            : errSecCSReqInvalid;
      requirementAnswer = std::to_string(
          made == errSecSuccess ? SecStaticCodeCheckValidity(code.get(), flags, requirement.get()) : made);
    }
    line(file, "requirement", requirementAnswer);
  }
  line(file, "verdict", validator::validateCodeSignature(path, "", {}) ? "accept" : "refuse");
}

// The answer's uid, and whether the name is the login window's: the
// product reads only the uid, and a login window that answers with a uid
// is what the stand-in cannot know.
void probeConsoleUser() {
  uid_t uid = 0;
  const CFOwned<CFStringRef> name(SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr));
  if (!name) {
    line("console-user", "uid", "(none)");
    return;
  }
  const CFOwned<CFStringRef> loginWindow = validator::utf8String("loginwindow");
  line("console-user", "uid", std::to_string(uid));
  line("console-user", "loginwindow",
       loginWindow && CFStringCompare(name.get(), loginWindow.get(), 0) == kCFCompareEqualTo ? "yes"
                                                                                            : "no");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty() || files[0] == "--help") {
    std::cout << "usage: codesign-probe [--console-user] FILE...\n"
                 "Prints what the platform answers to each of the validator's Security calls\n"
                 "for each FILE, one tab-separated line per call (see the source's head).\n";
    return files.empty() ? 2 : 0;
  }
  if (files[0] == "--version") {
    std::cout << "codesign-probe " << validator::kProjectVersion << "\n";
    return 0;
  }
  if (files[0] == "--console-user") {
    probeConsoleUser();
    files.erase(files.begin());
  }
  for (const std::string& file : files) probe(file);
  return 0;
}
