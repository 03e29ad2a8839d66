// User and domain names, and the service account mapping.
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <exception>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/process_state.h"
#include "base/system_utils.h"
#include "base/text.h"
#include "common/test_support.h"
#include "pelbase/system.h"
#include "sys/security/accounts.h"

namespace {

using qmo::sys::service_account;

TEST(ServiceAccountTest, MapsUserIdsToTheBuiltInAccounts) {
  const uint32_t sys_max = qmo::sys::sys_uid_max();
  struct c {
    const char* name;
    uint32_t uid;
    service_account kind;
  } cases[] = {
      {"root is local system", 0, service_account::local_system},
      {"first system account", 1, service_account::local_service},
      {"last system account", sys_max, service_account::local_service},
      {"first regular user", sys_max + 1, service_account::none},
      {"regular user", 100000, service_account::none},
      {"nobody is network service", 65534, service_account::network_service},
      {"one above nobody", 65535, service_account::none},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(qmo::sys::service_account_of(t.uid), t.kind);
  }
}

TEST(ServiceAccountTest, ReadsTheSystemRangeFromLoginDefs) {
  struct c {
    const char* name;
    const char* text;
    uint32_t max;
  } cases[] = {
      {"set", "UID_MIN 1000\nSYS_UID_MAX 499\n", 499},
      {"tab and blanks", "  SYS_UID_MAX\t\t200  \n", 200},
      {"commented out", "#SYS_UID_MAX 499\n", 999},
      {"other key with the same start", "SYS_UID_MAXIMUM 5\n", 999},
      {"no number", "SYS_UID_MAX lots\n", 999},
      {"too large", "SYS_UID_MAX 99999999999\n", 999},
      {"empty", "", 999},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(qmo::sys::sys_uid_max_from(t.text), t.max);
  }
}

// Runs fn in a forked child that has become the given user, so the name caches start empty there.
int as_user(uint32_t uid, const std::function<int()>& fn) {
  return qmo::test::run_in_child([&] {
    qmo::base::names().user[0] = 0;
    qmo::base::names().domain[0] = 0;
    if (setgid(uid) != 0 || setuid(uid) != 0) return 90;
    return fn();
  });
}

TEST(NetUserTest, ServiceAccountsHaveNoDomain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
  EXPECT_EQ(as_user(0, [] {
              if (qmo::to_narrow(basGetNetUser()) != "root") return 1;
              return qmo::to_narrow(basGetNetDomain()).empty() ? 0 : 2;
            }),
            0);
  EXPECT_EQ(as_user(65534, [] {
              if (qmo::to_narrow(basGetNetUser()) != "nobody") return 1;
              return qmo::to_narrow(basGetNetDomain()).empty() ? 0 : 2;
            }),
            0);
}

TEST(NetUserTest, RegularUserGetsTheHostDomainOrComputerName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
  // Any account above the system range will do; an id without an account shows the failure rule.
  const uint32_t uid = qmo::sys::sys_uid_max() + 4242;
  std::string name;
  const bool has_account = qmo::sys::account_name(uid, name) == 0;
  EXPECT_EQ(as_user(uid, [&] {
              const std::string user = qmo::to_narrow(basGetNetUser());
              const std::string domain = qmo::to_narrow(basGetNetDomain());
              if (!has_account) return user.empty() && domain.empty() ? 0 : 1;  // caches stay as they were
              if (user != name) return 2;
              return domain.empty() ? 3 : 0;
            }),
            0);
}

// The account database of a child is swapped for one line in a private mount namespace, so that an
// account with a long name exists for it alone. A name that does not fit the cache must not come
// back cut (that would name another account); the look-up fails and the caches stay empty.
TEST(NetUserTest, NameTooLongForTheCacheFailsTheLookUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become other users";
  qmo::test::TempRoot root;
  const uint32_t uid = qmo::sys::sys_uid_max() + 4343;
  struct c {
    const char* name;
    size_t length;
    bool fits;
  } cases[] = {{"49 characters fit", 49, true}, {"50 characters do not", 50, false}, {"80 do not", 80, false}};
  constexpr int kNoNamespace = 77;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string account(t.length, 'u');
    const std::string passwd = root.path("/passwd");
    std::ofstream(passwd, std::ios::trunc) << account << ":x:" << uid << ":" << uid << "::/:/bin/sh\n";
    const int rc = qmo::test::run_in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return kNoNamespace;
      qmo::base::names().user[0] = 0;
      qmo::base::names().domain[0] = 0;
      if (setgid(uid) != 0 || setuid(uid) != 0) return 90;
      const std::string user = qmo::to_narrow(basGetNetUser());
      const std::string domain = qmo::to_narrow(basGetNetDomain());
      if (t.fits) return user == account && !domain.empty() ? 0 : 1;
      return user.empty() && domain.empty() ? 0 : 2;
    });
    if (rc == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(rc, 0);
  }
}

TEST(NetUserTest, NamesAreCachedAndStable) {
  const char16_t* first = basGetNetUser();
  const std::u16string user = first;
  EXPECT_EQ(basGetNetUser(), first);
  EXPECT_EQ(std::u16string(basGetNetUser()), user);
  EXPECT_LT(user.size(), qmo::base::kUserNameChars);
  EXPECT_LT(std::u16string(basGetNetDomain()).size(), qmo::base::kDomainNameChars);
}

TEST(RunningUnderServiceAccountTest, FollowsTheCallingThreadsIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identities";
  EXPECT_EQ(qmo::test::run_in_child([] { return qmo::base::running_under_service_account() ? 0 : 1; }), 0);
  EXPECT_EQ(as_user(65534, [] { return qmo::base::running_under_service_account() ? 0 : 1; }), 0);
  // The raw system call changes one thread's credentials only (the C library would change all):
  // that thread alone no longer runs as a service account.
  const uint32_t regular = qmo::sys::sys_uid_max() + 4242;
  EXPECT_EQ(qmo::test::run_in_child([regular] {
              int thread_result = -1;
              std::thread t([&] {
                if (syscall(SYS_setresuid, -1, regular, -1) != 0) return;
                thread_result = qmo::base::running_under_service_account() ? 1 : 0;
              });
              t.join();
              if (thread_result != 0) return 10 + thread_result;
              return qmo::base::running_under_service_account() ? 0 : 2;
            }),
            0);
}

}  // namespace
