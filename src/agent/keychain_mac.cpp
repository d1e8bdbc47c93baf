// Generic passwords in the user's login keychain, through the Security framework.
#include "agent/vault.h"

#include <Security/Security.h>

#include <stdexcept>

namespace kvitor::keychain {
namespace {

// Owns one Core Foundation reference and releases it at scope end; CFRelease must not get a null,
// hence the test. Copying a Ref would release the same object twice, so keep it a local.
struct Ref {
  CFTypeRef ref = nullptr;
  ~Ref() {
    if (ref) CFRelease(ref);
  }
};

CFStringRef cf(const std::string& s) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                 static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false);
}

// A query dictionary for (SERVICE, account); the caller releases it.
CFMutableDictionaryRef query(const std::string& account) {
  CFMutableDictionaryRef q = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  // The dictionary's callbacks retain what is put into it, so both strings can be released on
  // return while q still holds them.
  Ref service{cf(vault::SERVICE)}, acct{cf(account)};
  CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q, kSecAttrService, service.ref);
  CFDictionarySetValue(q, kSecAttrAccount, acct.ref);
  return q;
}

[[noreturn]] void fail(OSStatus status) {
  Ref msg{SecCopyErrorMessageString(status, nullptr)};
  std::string text = "Keychain error " + std::to_string(status);
  if (msg.ref) {
    char buf[512];
    // The conversion fails when the text does not fit in 512 bytes; the exception then carries the
    // status number alone.
    if (CFStringGetCString(static_cast<CFStringRef>(msg.ref), buf, sizeof buf, kCFStringEncodingUTF8))
      text += ": " + std::string(buf);
  }
  throw std::runtime_error(text);
}

}  // namespace

void set(const std::string& name, const std::string& text) {
  Ref q{query(name)};
  Ref data{CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                        static_cast<CFIndex>(text.size()))};
  CFMutableDictionaryRef update = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  Ref update_ref{update};
  CFDictionarySetValue(update, kSecValueData, data.ref);
  // Update comes first because SecItemAdd refuses an item that already exists; only a missing item
  // leads to the add below.
  OSStatus status = SecItemUpdate(static_cast<CFDictionaryRef>(q.ref), update);
  if (status == errSecItemNotFound) {
    // The query's class, service and account become the new item's attributes once the value joins
    // them. The cast works because query() created the dictionary as mutable.
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(q.ref)), kSecValueData,
                         data.ref);
    status = SecItemAdd(static_cast<CFDictionaryRef>(q.ref), nullptr);
  }
  if (status != errSecSuccess) fail(status);
}

// Any status but success gives nothing, so a refused access looks the same to the caller as an
// absent item.
std::optional<std::string> get(const std::string& name) {
  Ref q{query(name)};
  auto* mq = static_cast<CFMutableDictionaryRef>(const_cast<void*>(q.ref));
  CFDictionarySetValue(mq, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(mq, kSecMatchLimit, kSecMatchLimitOne);
  // The copy call hands over ownership of the found data; Ref frees it after the bytes are copied
  // into the string.
  Ref result;
  if (SecItemCopyMatching(static_cast<CFDictionaryRef>(q.ref), &result.ref) != errSecSuccess || !result.ref)
    return std::nullopt;
  auto* data = static_cast<CFDataRef>(result.ref);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<std::size_t>(CFDataGetLength(data)));
}

void erase(const std::string& name) {
  Ref q{query(name)};
  SecItemDelete(static_cast<CFDictionaryRef>(q.ref));  // an absent item is fine
}

std::string implementation() { return "macOS.Security.SecItem"; }

}  // namespace kvitor::keychain
