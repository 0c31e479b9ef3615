// The console user as SystemConfiguration reports it, on a console user the
// test sets.

#include <SystemConfiguration/SystemConfiguration.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/corefoundation/cf_object.h"
#include "platform/sysinfo/testing/fake_system_services.h"

namespace {

namespace cf = platform::corefoundation;
using platform::sysinfo::ScopedSystemServices;
using platform::sysinfo::testing::FakeSystemServices;

TEST(ConsoleUserTest, NobodyAtTheConsoleIsNullAndLeavesTheOutputs) {
  FakeSystemServices fake;
  fake.console.reset();
  const ScopedSystemServices installed(fake);
  uid_t uid = 77;
  gid_t gid = 78;
  EXPECT_EQ(SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid), nullptr);
  EXPECT_EQ(uid, 77u);
  EXPECT_EQ(gid, 78u);
}

TEST(ConsoleUserTest, KnownUserGivesItsNameIdsAndOneReference) {
  FakeSystemServices fake;
  fake.console = ::getuid();  // the test's own user has an entry
  const ScopedSystemServices installed(fake);
  const long before = cf::liveObjectCount();
  uid_t uid = 77;
  gid_t gid = 78;
  CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(gid, ::getgid());
  EXPECT_FALSE(cf::textOf(name).empty());
  EXPECT_EQ(cf::retainCountOf(name), 1);
  CFRelease(name);
  EXPECT_EQ(cf::liveObjectCount(), before);
}

TEST(ConsoleUserTest, UserWithoutAnEntryIsNamedByItsNumberAndOutputsAreOptional) {
  FakeSystemServices fake;
  fake.console = 4242424;
  const ScopedSystemServices installed(fake);
  CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(cf::textOf(name), "4242424");
  CFRelease(name);
  uid_t uid = 0;
  gid_t gid = 78;
  name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(uid, 4242424u);
  EXPECT_EQ(gid, 78u);
  CFRelease(name);
}

}  // namespace
