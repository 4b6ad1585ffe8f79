// The user store that corvMail.ini chooses, built the same way for the
// service, the delivery command and the accounts command.
#pragma once

#include <memory>
#include <string>

#include "config/crvmConfig.h"
#include "store/crvmMailboxUsage.h"
#include "users/crvmIniUsers.h"
#include "users/crvmUsers.h"

namespace corv {

struct TcorvUserStore {
  // Null when [GENERAL] STORE USERS IN names no store.
  std::unique_ptr<TcorvMailboxContainer> Store;
  // The file store, when it is the one chosen; owned by Store.
  TcorvIniMailboxContainer* File = nullptr;
  // What an error calls the store: the file's path, or "ldap://host:port"
  // ("ldaps://" with [LDAP] TLS=2).
  std::string Name;
  // What a failed load says when the store itself gives no reason.
  std::string SilentFailure = "no reason given";
};

// The system user the service runs as: [GENERAL] RUN AS USER, or
// kDefaultServiceUser when it is empty.
inline constexpr const char* kDefaultServiceUser = "corvmail";
std::string ServiceUserName(const TcrvmConfig& Settings);

// STORE USERS IN=0: the file user database kUsersDbFileName in Mailroot
// (a "/" is put between when Mailroot lacks it), with [GENERAL] PASSWORD
// SCHEMES, whose lock file may also belong to the service's user (when it
// exists: the service makes the file when it locks first); 1: the directory
// of the [LDAP] keys. Reads Settings only.
TcorvUserStore CreateUserStore(const TcrvmConfig& Settings, const std::string& Mailroot);

// The quota settings of Settings, checked: Defaults from [GENERAL] DEFAULT
// QUOTA and DEFAULT QUOTA MESSAGES, and, with the LDAP store, an [LDAP]
// QUOTA ATTRIBUTE that is empty or an attribute name. False with Error
// naming the key and the value otherwise.
bool ReadQuotaSettings(const TcrvmConfig& Settings, TcrvmQuota& Defaults, std::string& Error);

}  // namespace corv
