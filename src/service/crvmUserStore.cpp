/*
 * Turns the [GENERAL] and [LDAP] settings into a user store. StoreUsersIn chooses between a file
 * store under the mail root and an LDAP directory, and ReadQuotaSettings checks the quota keys
 * apart from building anything.
 */
#include "service/crvmUserStore.h"

#include "common/crvmUtils.h"
#include "delivery/crvmQuota.h"
#include "platform/crvmPrivileges.h"
#include "users/crvmLdapUsers.h"

namespace corv {

std::string ServiceUserName(const TcrvmConfig& Settings) {
  return Settings.General.RunAsUser.empty() ? std::string(kDefaultServiceUser) : Settings.General.RunAsUser;
}

TcorvUserStore CreateUserStore(const TcrvmConfig& Settings, const std::string& Mailroot) {
  TcorvUserStore result;
  switch (Settings.General.StoreUsersIn) {
    // The file store's lock file can be owned by the service's user, so other commands and the
    // service share it.
    case 0: {
      auto store = std::make_unique<TcorvIniMailboxContainer>();
      // For example, Mailroot "/var/mail" and "/var/mail/" both yield "/var/mail/" followed by
      // kUsersDbFileName.
      store->FileName = IncludeTrailingChar(Mailroot, '/') + kUsersDbFileName;
      store->PasswordSchemes = Settings.General.PasswordSchemes;
      store->SetSharedStore(Settings.General.SharedStore);
      TSystemUser serviceUser;
      std::string unknown;  // no such user: nobody else's lock file is taken
      // The lock owner is set only when the user exists. Otherwise no owner is given.
      if (LookUpSystemUser(ServiceUserName(Settings), serviceUser, unknown)) store->SetLockOwner(serviceUser.Uid);
      result.Name = store->FileName;
      // The raw pointer is taken before Store is moved. It stays valid because Store keeps owning
      // the same object.
      result.File = store.get();
      result.Store = std::move(store);
      break;
    }
    case 1: {
      auto store = std::make_unique<TcorvLdapMailboxContainer>();
      store->Host = Settings.Ldap.Host;
      store->Port = Settings.Ldap.Port;
      store->UserDN = Settings.Ldap.UserDN;
      store->Password = Settings.Ldap.Password;
      store->BaseDN = Settings.Ldap.BaseDN;
      store->AuthBind = Settings.Ldap.AuthBind;
      store->Tls = Settings.Ldap.Tls;
      store->CaFile = Settings.Ldap.CaFile;
      store->QuotaAttribute = Settings.Ldap.QuotaAttribute;
      result.Name = (store->Tls == 2 ? "ldaps://" : "ldap://") + store->Host + ":" + std::to_string(store->Port);
      result.SilentFailure = "the directory did not answer";
      result.Store = std::move(store);
      break;
    }
    // Any other value leaves Store null and Name empty.
    default:
      break;
  }
  return result;
}

bool ReadQuotaSettings(const TcrvmConfig& Settings, TcrvmQuota& Defaults, std::string& Error) {
  if (!ParseQuotaDefaults(Settings.General.DefaultQuota, Settings.General.DefaultQuotaMessages, Defaults, Error)) {
    return false;
  }
  const std::string& attribute = Settings.Ldap.QuotaAttribute;
  // The attribute name is checked only with the LDAP store and only when it is set.
  if (Settings.General.StoreUsersIn == 1 && !attribute.empty() &&
      !TcorvLdapMailboxContainer::IsAttributeName(attribute)) {
    Error = "[LDAP] QUOTA ATTRIBUTE: " + attribute + " is not an attribute name";
    return false;
  }
  return true;
}

}  // namespace corv
