// Part of a test run as an ordinary user. Root passes every permission check, so the part that
// must meet them runs in a forked child that has dropped to `nobody`; run by an ordinary user
// already, the child keeps that user. Its expectations print as they fail; the parent fails the
// test when the child did.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

namespace kl::test {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user the child runs as: nobody under root, else the caller.
inline UserIds ordinaryUser() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return {65534, 65534};
  return {nobody->pw_uid, nobody->pw_gid};
}

inline void runAsOrdinaryUser(const std::function<void()>& part) {
  const UserIds user = ordinaryUser();
  std::cout.flush();
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)) {
      std::fprintf(stderr, "could not become uid %d\n", static_cast<int>(user.uid));
      ::_exit(2);
    }
    part();
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run as uid " << user.uid << " failed (its messages are above)";
}

}  // namespace kl::test
