// Logins per second through the LDAP store's CheckLogin, as every PASS does:
// one filtered look-up of the login's entry on a kept connection, then the
// {SSHA} userPassword checked here (password read) or a bind as the entry
// (AUTH BIND). A private slapd holds 10,000 accounts and the store binds as
// an ordinary DN, under slapd's default size limit of 500.
// Usage: ldap_login_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/PasswordTools.h"
#include "support/Slapd.h"
#include "users/crvmLdapUsers.h"

namespace {

constexpr int kAccounts = 10000;
const std::string kServiceDN = std::string("cn=pop3,") + corv::test::TSlapd::kSuffix;
const char* const kServicePassword = "pop3-bench-pw";

corv::test::TSlapd* gSlapd = nullptr;
corv::TcorvLdapMailboxContainer* gStores[2] = {nullptr, nullptr};  // password read, AUTH BIND

void BM_LdapLogin(benchmark::State& State) {
  corv::TcorvLdapMailboxContainer& store = *gStores[State.range(0)];
  int i = State.thread_index() * 1237;
  for (auto _ : State) {
    const int n = i++ % kAccounts;
    if (store.CheckLogin("user" + std::to_string(n), "secret") != corv::TcorvLoginResult::Ok) {
      State.SkipWithError(("login failed: " + store.LastErrorString()).c_str());
      break;
    }
  }
  State.SetItemsProcessed(State.iterations());
  State.SetLabel(State.range(0) == 0 ? "password read" : "AUTH BIND");
}
// The stores are shared by the threads, as the server's connections share one.
BENCHMARK(BM_LdapLogin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  const std::string hash = corv::test::ReferenceHash(corv::test::kSlappasswdSsha, "secret");
  corv::test::TSlapd slapd("access to attrs=userPassword by anonymous auth by dn.exact=\"" + kServiceDN +
                           "\" read by * none\naccess to * by * read");
  slapd.Preload = "dn: " + kServiceDN +
                  "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: pop3\nuserPassword: " +
                  kServicePassword + "\n\n";
  for (int i = 0; i < kAccounts; ++i) {
    const std::string n = "user" + std::to_string(i);
    slapd.Preload += "dn: cn=" + n + "," + corv::test::TSlapd::kSuffix + "\nobjectClass: inetOrgPerson\ncn: " + n +
                     "\nsn: Surname " + std::to_string(i) + "\ngivenName: Given\nuserPassword: " + hash +
                     "\nmail: " + n + "@example.org\nl: City\npostalCode: 12345\ntelephoneNumber: +1 555 " +
                     std::to_string(1000 + i) + "\n\n";
  }
  std::string error;
  if (!slapd.Start(error)) {
    std::fprintf(stderr, "ldap_login_bench: %s\n", error.c_str());
    return 1;
  }
  gSlapd = &slapd;
  corv::TcorvLdapMailboxContainer stores[2];
  for (int k = 0; k < 2; ++k) {
    stores[k].Host = "127.0.0.1";
    stores[k].Port = slapd.Port();
    stores[k].UserDN = kServiceDN;
    stores[k].Password = kServicePassword;
    stores[k].BaseDN = corv::test::TSlapd::kSuffix;
    stores[k].AuthBind = k == 1;
    gStores[k] = &stores[k];
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
