/*
 * Stores mail accounts as inetOrgPerson entries in a directory, using the LDAP client to read all
 * of them, look up recipients, check logins and add, replace or delete entries. Entry attributes
 * map onto account fields through two tables of member pointers, and in the other direction
 * through BuildAttributes. Lookups and logins go through WithPooled, which reuses idle clients
 * from a search pool bound as the store and a bind pool where each login binds as the user, and
 * retries once on a fresh connection. Reading all entries and writing use a new connection for
 * each call. Values are converted between the system code page and UTF-8 at each crossing.
 */
#include "users/crvmLdapUsers.h"

#include <algorithm>
#include <memory>

#include "auth/crvmPasswordSchemes.h"
#include "common/crvmUtils.h"
#include "users/utf8util.h"

namespace corv {

namespace {

// Pairs a directory attribute name with the account string field its single text goes into.
struct TSingleField {
  const char* Attribute;
  std::string TcorvMailbox::*Field;
};

// Pairs a directory attribute name with the account string-list field that takes its values one
// per line.
struct TListField {
  const char* Attribute;
  TD7StringList TcorvMailbox::*Field;
};

// How entry attributes map onto account fields.
const TSingleField kSingleFields[] = {
    {"cn", &TcorvMailbox::UserName},         {"givenName", &TcorvMailbox::FirstName},
    {"sn", &TcorvMailbox::LastName},         {"userPassword", &TcorvMailbox::Password},
    {"street", &TcorvMailbox::Street},       {"l", &TcorvMailbox::City},
    {"postalCode", &TcorvMailbox::ZipCode},  {"st", &TcorvMailbox::Country},
    {"homePhone", &TcorvMailbox::HomePhone}, {"o", &TcorvMailbox::Organization},
    {"ou", &TcorvMailbox::Department},       {"pager", &TcorvMailbox::Pager},
    {"mobile", &TcorvMailbox::Mobile},
};

const TListField kListFields[] = {
    {"telephoneNumber", &TcorvMailbox::BusinessPhone},
    {"facsimileTelephoneNumber", &TcorvMailbox::Fax},
    {"mail", &TcorvMailbox::Emails},
};

// The account an entry describes. The values of a mapped attribute are joined
// with CR LF and trimmed; a list field takes that text line by line.
TcorvMailbox AccountFromEntry(const TLDAPResult& Entry) {
  TcorvMailbox account;
  // Attributes not named in either table, such as objectClass or displayName, change no field.
  for (const TLDAPAttribute& attribute : Entry.Attributes) {
    std::string joined;
    for (const std::string& v : attribute.Values) {
      joined += v;
      joined += "\r\n";
    }
    // Values "a" and "b" give "a\r\nb\r\n", trimmed to "a\r\nb", so a multi-valued cn never equals
    // a plain login name.
    const std::string text(TrimControl(joined));
    for (const TSingleField& f : kSingleFields) {
      // Every table entry is checked with SameText, so a name listed twice would be written by
      // each matching entry.
      if (SameText(attribute.AttributeName, f.Attribute)) account.*f.Field = text;
    }
    for (const TListField& f : kListFields) {
      if (SameText(attribute.AttributeName, f.Attribute)) (account.*f.Field).SetText(text);
    }
  }
  return account;
}

}  // namespace

const std::vector<std::string>& TcorvLdapMailboxContainer::SearchAttributes() {
  // Built once on first use; callers take a copy when they need to drop an attribute.
  static const std::vector<std::string> names = {
      "objectClass", "mail",       "displayName", "givenName", "sn",
      "cn",          "st",         "userPassword", "street",   "l",
      "postalCode",  "homePhone",  "o",           "ou",        "telephoneNumber",
      "facsimileTelephoneNumber",  "pager",       "mobile",
  };
  return names;
}

std::string TcorvLdapMailboxContainer::EntryDN(const TcorvMailbox& Mailbox) const {
  // The name is converted to UTF-8 before escaping, and BaseDN is appended unescaped. For example,
  // "Smith, J" gives "cn=Smith\, J," followed by BaseDN.
  return "cn=" + EscapeDNValue(WideToUtf8(SystemToWide(Mailbox.UserName))) + "," + BaseDN;
}

TcorvLdapMailboxContainer::TcorvLdapMailboxContainer() = default;

TcorvLdapMailboxContainer::~TcorvLdapMailboxContainer() = default;

std::string TcorvLdapMailboxContainer::LoginFilter(const std::string& Name) {
  // For example, the name a* gives (&(objectClass=inetOrgPerson)(cn=a\2a)), so the star matches
  // literally.
  return "(&(objectClass=inetOrgPerson)(cn=" + EscapeFilterValue(WideToUtf8(SystemToWide(Name))) + "))";
}

std::string TcorvLdapMailboxContainer::EmailFilter(const std::string& Address) {
  return "(&(objectClass=inetOrgPerson)(mail=" + EscapeFilterValue(WideToUtf8(SystemToWide(Address))) + "))";
}

void TcorvLdapMailboxContainer::Configure(TcorvLdap& Client) const {
  Client.TargetHost = Host;
  // The port is stored as decimal text, which SameSettings compares in the same form.
  Client.TargetPort = std::to_string(Port);
  Client.UserName = UserDN;
  Client.Password = Password;
  Client.BaseDN = BaseDN;
  Client.Tls = Tls;
  Client.CaFile = CaFile;
}

bool TcorvLdapMailboxContainer::Open(TcorvLdap& Client) const {
  Configure(Client);
  // The bind is skipped when the connection cannot be opened.
  return Client.Connect() && Client.Bind();
}

bool TcorvLdapMailboxContainer::SameSettings(const TcorvLdap& Client, bool BindAsStore) const {
  // Host, port, TLS mode and CA file always have to match. The store's credentials are compared
  // only for clients bound as the store, since bind-pool clients have their credentials cleared
  // after each login.
  return Client.TargetHost == Host && Client.TargetPort == std::to_string(Port) && Client.Tls == Tls &&
         Client.CaFile == CaFile && (!BindAsStore || (Client.UserName == UserDN && Client.Password == Password));
}

template <typename TRequest>
int TcorvLdapMailboxContainer::WithPooled(TcorvLdapPool& Pool, bool BindAsStore, TRequest&& Request,
                                          std::string& Error) {
  // Returns 0 on success, a server result code above 0, or -1 when the directory could not be
  // reached; Error receives the client's result text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A kept connection that broke most likely means the directory went away
    // and came back: the others are no better, so the second try opens anew.
    if (attempt > 0) Pool.Clear();
    // The second attempt never takes from the pool, which Clear has just emptied.
    std::unique_ptr<TcorvLdap> client = attempt == 0 ? Pool.Take() : nullptr;
    // A kept client whose settings no longer match is destroyed and replaced by a fresh one.
    if (client != nullptr && !SameSettings(*client, BindAsStore)) client.reset();
    const bool kept = client != nullptr;
    if (!kept) {
      client = std::make_unique<TcorvLdap>();
      Configure(*client);
      // Bind-pool clients connect without binding, because each request binds as the user itself.
      if (!client->Connect() || (BindAsStore && !client->Bind())) {
        Error = client->ResultString();
        // A connect or bind failure that still reports code 0 would read as success, so it is
        // turned into -1.
        return client->ConnectionFailed() || client->ResultCode() == 0 ? -1 : client->ResultCode();
      }
    }
    Request(*client);
    // Only a kept connection that broke is retried; a fresh one failing means the directory itself
    // is unreachable.
    if (client->ConnectionFailed() && kept) continue;
    Error = client->ResultString();
    const int code = client->ConnectionFailed() ? -1 : client->ResultCode();
    // A broken client is not pooled and is closed when client goes out of scope.
    if (!client->ConnectionFailed()) Pool.Give(std::move(client));
    return code;
  }
  return -1;
}

int TcorvLdapMailboxContainer::SearchPooled(const std::string& Filter, const std::vector<std::string>& Attributes,
                                            TLDAPResultList& Entries) {
  std::string error;
  const int code = WithPooled(
      FSearchPool, true,
      [&](TcorvLdap& Client) {
        (void)Client.Search(BaseDN, Filter, Attributes);  // the result code tells
        // The entries are moved out and the client's list cleared, so a pooled client holds no
        // account data while idle.
        Entries = std::move(Client.SearchResult());
        Client.SearchResult().clear();
      },
      error);
  if (code != 0) {
    SetLastErrorString(error);
    return code;
  }
  // Values are converted only for a successful search; on failure Entries is returned as the
  // search left it.
  TcorvLdap::DecodeResults(Entries);
  return code;
}

TcorvLookupResult TcorvLdapMailboxContainer::FindRecipient(const std::string& Name, const std::string& Address,
                                                           TcorvMailboxPtr& Account) {
  Account = nullptr;
  try {
    std::vector<std::string> attributes = SearchAttributes();
    // Password hashes are not fetched for a recipient lookup.
    attributes.erase(std::remove(attributes.begin(), attributes.end(), "userPassword"), attributes.end());
    TLDAPResultList entries;
    // No cn is empty; entries whose cn has other values too name no account,
    // as in Load.
    if (!Name.empty()) {
      if (SearchPooled(LoginFilter(Name), attributes, entries) != 0) return TcorvLookupResult::Unreachable;
      for (const TLDAPResult& e : entries) {
        TcorvMailbox account = AccountFromEntry(e);
        // When several entries match, the last one wins.
        if (SameText(account.UserName, Name)) Account = std::make_shared<const TcorvMailbox>(std::move(account));
      }
    }
    if (Account == nullptr && !Address.empty()) {
      // The same entries list is reused; SearchPooled replaces its contents.
      if (SearchPooled(EmailFilter(Address), attributes, entries) != 0) return TcorvLookupResult::Unreachable;
      for (const TLDAPResult& e : entries) {
        TcorvMailbox account = AccountFromEntry(e);
        // The address has to be one of the account's mail values, as found by IndexOf on Emails.
        if (account.Emails.IndexOf(Address) >= 0) Account = std::make_shared<const TcorvMailbox>(std::move(account));
      }
    }
  } catch (...) {
    Account = nullptr;
    return TcorvLookupResult::Unreachable;
  }
  return Account != nullptr ? TcorvLookupResult::Found : TcorvLookupResult::Unknown;
}

TcorvLoginResult TcorvLdapMailboxContainer::CheckLogin(const std::string& Name, const std::string& Given,
                                                       std::string& AccountName) {
  // No entry for the name: the stand-in costs what a known entry's check
  // does (a bind, too, is a hash on the directory's side).
  const auto unknown = [this, &Given] {
    // A busy result from the password check is passed through; anything else for an unknown name
    // counts as a wrong password.
    return CheckPassword(DummyPassword(), Given, true) == TcorvPasswordMatch::Busy ? TcorvLoginResult::Busy
                                                                                    : TcorvLoginResult::Wrong;
  };
  if (Name.empty()) return unknown();  // no cn is empty
  try {
    std::vector<std::string> attributes = SearchAttributes();
    // When the login is checked by binding, the stored hash is not needed and is not fetched.
    if (AuthBind) attributes.erase(std::remove(attributes.begin(), attributes.end(), "userPassword"), attributes.end());
    TLDAPResultList entries;
    if (SearchPooled(LoginFilter(Name), attributes, entries) != 0) return TcorvLoginResult::Unreachable;
    const TLDAPResult* entry = nullptr;
    std::string stored;
    std::string accountName;
    // Entries whose cn has other values too name no login, as in Load.
    for (const TLDAPResult& e : entries) {
      TcorvMailbox account = AccountFromEntry(e);
      if (SameText(account.UserName, Name)) {
        entry = &e;
        // The stored value and name of the last matching entry are kept for the check below.
        stored = std::move(account.Password);
        accountName = std::move(account.UserName);
      }
    }
    if (entry == nullptr) return unknown();
    if (!AuthBind) {
      // An entry without a stored password is answered as if no entry existed.
      if (stored.empty()) return unknown();
      const TcorvLoginResult result = LoginResultOf(CheckPassword(stored, Given, true), accountName);
      if (result == TcorvLoginResult::Ok) AccountName = accountName;
      return result;
    }
    // An empty password would make the bind anonymous, which succeeds.
    if (Given.empty()) return TcorvLoginResult::Wrong;
    // The DN is copied so the bind request does not depend on the entries list.
    const std::string dn = entry->ObjectName;
    std::string error;
    // The bind pool's clients are not bound as the store; each login rebinds the connection as the
    // user.
    const int bound = WithPooled(
        FBindPool, false,
        [&](TcorvLdap& Client) {
          Client.UserName = dn;
          Client.Password = Given;
          (void)Client.Bind();  // the result code tells
          // The password bytes are overwritten before the string is emptied, so an idle pooled
          // client holds no user password.
          Client.Password.assign(Client.Password.size(), '\0');
          Client.Password.clear();
          Client.UserName.clear();
        },
        error);
    if (bound < 0) {
      SetLastErrorString(error);
      return TcorvLoginResult::Unreachable;
    }
    // Any server result other than success, such as invalid credentials, is a wrong password.
    if (bound != 0) return TcorvLoginResult::Wrong;
    AccountName = accountName;
    return TcorvLoginResult::Ok;
  } catch (...) {
    return TcorvLoginResult::Unreachable;
  }
}

bool TcorvLdapMailboxContainer::CheckStore() {
  std::string error;
  int code = -1;
  try {
    code = WithPooled(
        FSearchPool, true,
        [&](TcorvLdap& Client) { (void)Client.SearchBase(BaseDN, "(objectClass=*)", {"1.1"}); }, error);
  } catch (...) {
    code = -1;
  }
  // The client's text is recorded even when the check succeeds.
  SetLastErrorString(error);
  return code == 0;
}

TLDAPAttributeList TcorvLdapMailboxContainer::BuildAttributes(const TcorvMailbox& Mailbox) {
  TLDAPAttributeList list;
  // Blank fields are left out by AddAttribute and AddAttributeValues, so only filled fields become
  // attributes.
  TcorvLdap::AddAttributeValues(list, "objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"});
  TcorvLdap::AddAttribute(list, "cn", Mailbox.UserName);
  TcorvLdap::AddAttribute(list, "givenName", Mailbox.FirstName);
  TcorvLdap::AddAttribute(list, "sn", Mailbox.LastName);
  TcorvLdap::AddAttribute(list, "userPassword", Mailbox.Password);
  TcorvLdap::AddAttribute(list, "street", Mailbox.Street);
  TcorvLdap::AddAttribute(list, "l", Mailbox.City);
  TcorvLdap::AddAttribute(list, "postalCode", Mailbox.ZipCode);
  TcorvLdap::AddAttribute(list, "st", Mailbox.Country);
  TcorvLdap::AddAttribute(list, "homePhone", Mailbox.HomePhone);
  TcorvLdap::AddAttribute(list, "o", Mailbox.Organization);
  TcorvLdap::AddAttribute(list, "ou", Mailbox.Department);
  TcorvLdap::AddAttributeValues(list, "telephoneNumber", Mailbox.BusinessPhone.Items());
  TcorvLdap::AddAttributeValues(list, "facsimileTelephoneNumber", Mailbox.Fax.Items());
  TcorvLdap::AddAttribute(list, "pager", Mailbox.Pager);
  TcorvLdap::AddAttribute(list, "mobile", Mailbox.Mobile);
  TcorvLdap::AddAttributeValues(list, "mail", Mailbox.Emails.Items());
  // Encoding runs last, so the blank checks above look at the system code page text.
  TcorvLdap::EncodeAttributes(list);
  return list;
}

bool TcorvLdapMailboxContainer::ReadAccounts(TcorvMailboxes& Accounts, std::string& Error) {
  TcorvLdap client;
  bool result = false;
  try {
    // Entries are converted and mapped only when both the bind and the search succeed; otherwise
    // Accounts is left untouched.
    if (Open(client) && client.SearchEntries(kFilter, SearchAttributes())) {
      TLDAPResultList& entries = client.SearchResult();
      TcorvLdap::DecodeResults(entries);
      for (const TLDAPResult& entry : entries) {
        Accounts.push_back(std::make_shared<const TcorvMailbox>(AccountFromEntry(entry)));
      }
      result = true;
    }
  } catch (...) {
    result = false;
  }
  // Error is taken from the client even after an exception, so it holds whatever result was
  // recorded last.
  Error = client.ResultString();
  return result;
}

bool TcorvLdapMailboxContainer::AddMailbox(const TcorvMailbox& Mailbox) {
  TcorvLdap client;
  bool result = false;
  try {
    // The entry's DN and its cn both come from UserName.
    if (Open(client)) result = client.Add(EntryDN(Mailbox), BuildAttributes(Mailbox));
  } catch (...) {
    result = false;
  }
  SetLastErrorString(client.ResultString());
  return result;
}

bool TcorvLdapMailboxContainer::UpdateMailbox(const TcorvMailbox& Mailbox) {
  TcorvLdap client;
  bool result = false;
  try {
    if (Open(client)) {
      const std::string dn = EntryDN(Mailbox);
      result = true;
      // One replace is sent per attribute, and the loop goes on after a failure. A field left
      // empty is not in the list, so its directory value stays as it was.
      for (const TLDAPAttribute& attribute : BuildAttributes(Mailbox)) {
        if (!client.ModifyReplace(dn, attribute)) result = false;
      }
    }
  } catch (...) {
    result = false;
  }
  // After several failures, only the last result's text is kept.
  SetLastErrorString(client.ResultString());
  return result;
}

bool TcorvLdapMailboxContainer::DeleteMailbox(const TcorvMailbox& Mailbox) {
  TcorvLdap client;
  bool result = false;
  try {
    // The entry is found by the DN built from UserName alone.
    if (Open(client)) result = client.Delete(EntryDN(Mailbox));
  } catch (...) {
    result = false;
  }
  SetLastErrorString(client.ResultString());
  return result;
}

}  // namespace corv
