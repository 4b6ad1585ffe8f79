// The system user the service runs as: looking it up, and dropping the
// privileges of root to it for good.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace corv {

// A user of the system's password database.
struct TSystemUser {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;  // the user's primary group
};

// Looks Name up (getpwnam_r). False with Error set when there is no such user
// or the database cannot be read.
bool LookUpSystemUser(const std::string& Name, TSystemUser& User, std::string& Error);

// Looks the group Name up (getgrnam_r). False with Error set when there is
// no such group or the database cannot be read.
bool LookUpSystemGroup(const std::string& Name, gid_t& Gid, std::string& Error);
// The name of the group Gid; empty when there is none.
std::string GroupName(gid_t Gid);

// Makes the whole process (every thread) run as User for good: its
// supplementary groups (initgroups), the capability bounding and ambient
// sets emptied, then its group, then its user, in that order, real,
// effective and saved ids alike; then checks that the ids took and that
// neither user 0 nor group 0 can be taken back, empties every capability
// set, and closes the process to new privileges (PR_SET_NO_NEW_PRIVS), to
// core files (RLIMIT_CORE 0) and to other processes of the user (not
// dumpable). Already running as exactly User (started by systemd with
// User=), it changes nothing. False with Error set (the step and the
// system's reason) when any step fails: the process may then be half
// dropped and must not serve anyone.
bool DropPrivileges(const TSystemUser& User, std::string& Error);

// For a process that stays root but needs only part of it: keeps the
// capabilities in Kept (their numbers, CAP_...) that it has in the
// permitted and effective sets, empties the inheritable and ambient sets, drops every
// other capability from the bounding set too, and sets
// PR_SET_NO_NEW_PRIVS. Needs CAP_SETPCAP while it runs. False with Error set
// (the step and the system's reason) when a step fails.
bool KeepOnlyCapabilities(std::initializer_list<int> Kept, std::string& Error);

}  // namespace corv

namespace corv {

// Creates Name as a system user with a group of its own, no home folder and
// no login shell (useradd --system). False with Error set when useradd fails.
bool CreateSystemUser(const std::string& Name, std::string& Error);

// Gives Path to User (its uid and primary group) with Mode; with Recursive
// also everything under it (files keep their own mode then). Symbolic links
// are neither followed nor changed. A Path that does not exist is left
// alone. False with Error set (the path and the system's reason).
bool GiveToUser(const std::string& Path, const TSystemUser& User, mode_t Mode, bool Recursive, std::string& Error);

// Opens the file Path to User's primary group (group of the file, mode 0660),
// keeping root its owner, when the calling process runs as root and Path is
// a regular file of root's; anything else (missing, a link, another owner's
// file) is left alone. For a lock file that root's programs and the
// service's user must both open. False with Error set when the change fails.
bool ShareRootFileWithGroup(const std::string& Path, const TSystemUser& User, std::string& Error);

}  // namespace corv
