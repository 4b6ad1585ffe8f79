// The user store kept in an LDAP version 3 directory: one inetOrgPerson entry
// per account, named "cn=<user name>,<BaseDN>".
#pragma once

#include <string>
#include <vector>

#include "users/crvmLdap.h"
#include "users/crvmUsers.h"

namespace corv {

// Load and the writers open their own connection, bind with UserDN and
// Password, send their requests and close it. A login (CheckLogin) looks up
// its one entry on a kept connection bound as UserDN, and with AuthBind
// checks the password by a bind as that entry on another kept connection; a
// kept connection that broke is replaced and the request sent once more.
// Thread safe as the base class is, once the settings are filled in (they are
// read, never written, by the operations). LastErrorString is the directory's
// result text of the operation's last response, "" when none arrived.
class TcorvLdapMailboxContainer : public TcorvMailboxContainer {
 public:
  int Port = 389;
  std::string Password;
  std::string Host;
  std::string UserDN;
  std::string BaseDN;
  // [LDAP] AUTH BIND: a login binds as its entry with the password given
  // (never an empty one); userPassword is then not read.
  bool AuthBind = false;
  int Tls = 0;         // [LDAP] TLS: 0 plain, 1 StartTLS, 2 ldaps://
  std::string CaFile;  // [LDAP] CA FILE

  TcorvLdapMailboxContainer();
  ~TcorvLdapMailboxContainer() override;

  // One subtree search under BaseDN for
  // (&(objectClass=inetOrgPerson)(cn=<Name, RFC 4515 escaped>)); the entry
  // whose cn equals Name ignoring case is the account. Its userPassword is
  // checked by its scheme (a value without a known "{SCHEME}" as plain text),
  // or with AuthBind by a bind as the entry. A name without an entry is
  // checked against DummyPassword(), AuthBind or not. Unreachable when the
  // directory cannot be asked or refuses the search (LastErrorString tells why).
  TcorvLoginResult CheckLogin(const std::string& Name, const std::string& Password,
                              std::string& AccountName) override;
  using TcorvMailboxContainer::CheckLogin;
  // A subtree search for (&(objectClass=inetOrgPerson)(cn=<Name>)) on a kept
  // connection, then, when no entry's cn equals Name ignoring case and
  // Address is not empty, one for (&(objectClass=inetOrgPerson)(mail=<Address>))
  // (values RFC 4515 escaped); of the entries that match (ignoring case) the
  // last is the account. userPassword is not asked for. Unreachable when the
  // directory cannot be asked or refuses a search (LastErrorString tells why).
  TcorvLookupResult FindRecipient(const std::string& Name, const std::string& Address,
                                  TcorvMailboxPtr& Account) override;
  // Connects and binds (on a kept connection) and reads the entry BaseDN.
  bool CheckStore() override;

  bool AddMailbox(const TcorvMailbox& Mailbox) override;
  // Replaces, one request per attribute, every attribute that Mailbox fills;
  // an empty field is not sent, so the directory keeps its value. Every
  // request is sent even when one fails; False when any failed.
  bool UpdateMailbox(const TcorvMailbox& Mailbox) override;
  bool DeleteMailbox(const TcorvMailbox& Mailbox) override;

  // The distinguished name of Mailbox's entry: "cn=" + the user name, escaped
  // as RFC 4514 asks, + "," + BaseDN.
  std::string EntryDN(const TcorvMailbox& Mailbox) const;

  // The attributes a search asks for, and the filter of Load.
  static const std::vector<std::string>& SearchAttributes();
  static constexpr const char* kFilter = "(objectClass=inetOrgPerson)";
  // The filter of a login's look-up of Name.
  static std::string LoginFilter(const std::string& Name);
  // The filter of a look-up of the account with the address Address.
  static std::string EmailFilter(const std::string& Address);

 protected:
  bool ReadAccounts(TcorvMailboxes& Accounts, std::string& Error) override;
  // userPassword values are read by their "{SCHEME}".
  bool UsesPasswordSchemes() const override { return true; }

 private:
  // A client with the store's settings that has connected and bound; False
  // when either step failed.
  bool Open(TcorvLdap& Client) const;
  // Sets Client's connection settings from the store's.
  void Configure(TcorvLdap& Client) const;
  // Runs Request on a kept connection of Pool (or a new one, bound as UserDN
  // when BindAsStore), once more on a new connection when a kept one broke,
  // and keeps the connection for the next request unless it broke. The
  // result code of the connection's last response, -1 when none arrived;
  // Error gets its text.
  template <typename TRequest>
  int WithPooled(TcorvLdapPool& Pool, bool BindAsStore, TRequest&& Request, std::string& Error);
  // Searches under BaseDN with Filter for Attributes on a kept connection
  // bound as UserDN; Entries gets the entries, decoded. The result code as
  // WithPooled's; LastErrorString is set unless it is 0.
  int SearchPooled(const std::string& Filter, const std::vector<std::string>& Attributes, TLDAPResultList& Entries);
  // Whether a kept Client was opened with the store's present settings.
  bool SameSettings(const TcorvLdap& Client, bool BindAsStore) const;

  // Kept connections: bound as UserDN for look-ups; for AUTH BIND's binds.
  TcorvLdapPool FSearchPool{16};
  TcorvLdapPool FBindPool{16};
  // The attribute list written for Mailbox, already encoded as UTF-8.
  static TLDAPAttributeList BuildAttributes(const TcorvMailbox& Mailbox);
};

}  // namespace corv
