/*
 * Tests how a service's systemd unit text is built and how the service manager installs and
 * removes unit files. ServiceUnitText turns a TServiceUnit into the whole unit text, or refuses it
 * with an error and leaves the output string as it was. The tests compare exact text, look for
 * single lines, check quoting, and, where systemd-analyze is installed, have systemd read the
 * result. TcrvmServiceManager takes its unit folder from the constructor argument, then from
 * CORVANE_UNIT_DIR, then from /etc/systemd/system/. It writes, replaces and removes unit and
 * tmpfiles.d files there, records each step in Outcome, and reports failures in LastError.
 */
#include "platform/crvmServiceManager.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/crvmUtils.h"
#include "platform/crvmDirectory.h"
#include "support/TempDir.h"

namespace corv {
namespace {

// The base unit each test copies, changing one or two fields; its two writable paths come out as
// one line, each with a leading dash and separated by a blank.
TServiceUnit ExampleUnit() {
  TServiceUnit unit;
  unit.Name = "exampleService";
  unit.Description = "Example Server";
  unit.ExecStart = {"/usr/local/sbin/example"};
  unit.ReadWritePaths = {"/var/lib/example/", "/var/log/example/"};
  unit.User = "example";
  return unit;
}

// Compares the whole text, so a reordered or added directive fails here. Only the Description,
// ExecStart, User and ReadWritePaths lines carry the unit's values.
TEST(ServiceUnitTextTest, WritesTheWholeUnit) {
  std::string text, error;
  ASSERT_TRUE(ServiceUnitText(ExampleUnit(), text, error)) << error;
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Example Server\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/local/sbin/example\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "WatchdogSec=30\n"
            "User=example\n"
            "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=-/var/lib/example/ -/var/log/example/\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RemoveIPC=yes\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged @resources\n"
            "SystemCallErrorNumber=EPERM\n"
            "SystemCallArchitectures=native\n"
            "UMask=0027\n"
            "LimitNOFILE=65536\n"
            "LimitCORE=0\n"
            "TasksMax=16384\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Home folders are hidden unless the service writes in one; no user, no
// User= line (the service then runs as root).
TEST(ServiceUnitTextTest, HomeProtectionAndUserFollowTheUnit) {
  // Each case names one line that must appear and one piece of text that must not. "/homework/" is
  // not below /home/, so ProtectHome stays yes and "read-only" appears nowhere.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::string user;
    std::string expectedLine;
    std::string absentLine;
  } cases[] = {
      {"writes outside homes", {"/srv/mail/"}, "corvmail", "\nProtectHome=yes\n", "\nProtectHome=read-only\n"},
      {"mail root in a home", {"/srv/log/", "/home/mail/"}, "corvmail", "\nProtectHome=read-only\n", "\nProtectHome=yes\n"},
      {"a home named alike is none", {"/homework/"}, "corvmail", "\nProtectHome=yes\n", "read-only"},
      {"root's home", {"/root/mail/"}, "corvmail", "\nProtectHome=read-only\n", "\nProtectHome=yes\n"},
      {"no user", {"/srv/mail/"}, "", "\nCapabilityBoundingSet=" + std::string(kPrivilegedPartCapabilities) + "\n",
       "\nUser="},
      {"no user, no ambient capability", {"/srv/mail/"}, "", "\nSystemCallFilter=@chown @setuid capset\n",
       "\nAmbientCapabilities="},
      {"a user keeps to one capability", {"/srv/mail/"}, "corvmail", "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n",
       "@chown @setuid"},
  };
  // Only the paths and the user change from the base unit, so each found or missing line follows
  // from those two fields. Without a user, the bounding set becomes kPrivilegedPartCapabilities
  // and the call filter admits @chown @setuid capset, but no AmbientCapabilities line is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TServiceUnit unit = ExampleUnit();
    unit.ReadWritePaths = c.paths;
    unit.User = c.user;
    std::string text, error;
    ASSERT_TRUE(ServiceUnitText(unit, text, error)) << error;
    EXPECT_NE(text.find(c.expectedLine), std::string::npos) << text;
    EXPECT_EQ(text.find(c.absentLine), std::string::npos) << text;
  }
}

// A value with a blank, quote, backslash, semicolon, % or $, or an empty one, is put in double
// quotes. In ExecStart, % becomes %% and $ becomes $$; in ReadWritePaths only % is doubled, and
// the dash goes inside the quotes.
TEST(ServiceUnitTextTest, QuotesWhatSystemdWouldReadOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::string> execStart;
    std::vector<std::string> paths;
    std::string execLine;
    std::string pathsLine;
  };
  const Case cases[] = {
      {"blank in a path", {"/opt/my mail/bin/x", "--config", "/etc/a b.ini"}, {"/srv/my mail/"},
       "ExecStart=\"/opt/my mail/bin/x\" --config \"/etc/a b.ini\"\n", "ReadWritePaths=\"-/srv/my mail/\"\n"},
      {"specifier and variable", {"/opt/x", "/etc/100%$HOME.ini"}, {"/srv/%h$HOME/"},
       "ExecStart=/opt/x \"/etc/100%%$$HOME.ini\"\n", "ReadWritePaths=\"-/srv/%%h$HOME/\"\n"},
      {"quote and backslash", {"/opt/x", "a\"b\\c"}, {"/srv/\"q\\/"},
       "ExecStart=/opt/x \"a\\\"b\\\\c\"\n", "ReadWritePaths=\"-/srv/\\\"q\\\\/\"\n"},
      {"empty argument and semicolon", {"/opt/x", "", ";"}, {},
       "ExecStart=/opt/x \"\" \";\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TServiceUnit unit = ExampleUnit();
    unit.ExecStart = c.execStart;
    unit.ReadWritePaths = c.paths;
    std::string text, error;
    ASSERT_TRUE(ServiceUnitText(unit, text, error)) << error;
    // The leading "\n" makes the match begin at the start of a line, so a longer directive that
    // ends in the same text cannot pass.
    EXPECT_NE(text.find("\n" + c.execLine), std::string::npos) << text;
    // An empty path list gives no ReadWritePaths directive at all, not an empty one.
    if (c.pathsLine.empty()) {
      EXPECT_EQ(text.find("ReadWritePaths"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\n" + c.pathsLine), std::string::npos) << text;
    }
  }
}

// Refused: no program, a relative program or path, an empty path, or a line end that would let a
// value start a new directive or section.
TEST(ServiceUnitTextTest, RefusesWhatAUnitCannotHold) {
  struct Case {
    const char* name;
    std::vector<std::string> execStart;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"no program", {}, {}},
      {"relative program", {"sbin/x"}, {}},
      {"relative writable path", {"/sbin/x"}, {"var/lib/x/"}},
      {"empty writable path", {"/sbin/x"}, {""}},
      {"line end in an argument", {"/sbin/x", "a\nExecStartPre=/bin/evil"}, {}},
      {"line end in a path", {"/sbin/x"}, {"/srv/a\n[Service]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TServiceUnit unit = ExampleUnit();
    unit.ExecStart = c.execStart;
    unit.ReadWritePaths = c.paths;
    // Preset so the check below proves that a refusal writes nothing into the output.
    std::string text = "untouched", error;
    EXPECT_FALSE(ServiceUnitText(unit, text, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(text, "untouched");
  }
}

// systemd's own parser reads the quoted values back as written; skipped where
// systemd's tools are not installed.
TEST(ServiceUnitTextTest, SystemdReadsTheQuotedUnitWithoutComplaint) {
  // command -v exits nonzero when the tool is missing, so such hosts skip this test instead of
  // failing it.
  if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  test::TempDir dir;
  TServiceUnit unit = ExampleUnit();
  // Mixes blanks, %, $, a backslash, quotes and an empty argument, so one verify run covers each
  // quoting rule.
  unit.ExecStart = {"/bin/true", "--config", "/etc/my mail/100%$x\\\"y\".ini", ""};
  unit.ReadWritePaths = {dir / "a b/", dir / "%h$HOME\"q\"/", "/var/lib/x/"};
  std::string text, error;
  ASSERT_TRUE(ServiceUnitText(unit, text, error)) << error;
  const std::string file = dir / "quoted.service";
  test::WriteFile(file, text);
  // The path is in single quotes for the shell. 2>&1 puts warnings into the output, so the test
  // passes only with exit status zero and nothing printed.
  const std::string command = "systemd-analyze verify --man=no '" + file + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(output, "") << text;
}

TEST(TcrvmServiceManagerTest, UnitDirectoryComesFromArgumentThenEnvironment) {
  test::TempDir dir;
  ::unsetenv("CORVANE_UNIT_DIR");
  {
    TcrvmServiceManager manager;
    // Neither an argument nor the variable is set, so the default is used and counts as not
    // overridden.
    EXPECT_EQ(manager.UnitDirectory(), "/etc/systemd/system/");
    EXPECT_FALSE(manager.UnitDirectoryOverridden());
  }
  ::setenv("CORVANE_UNIT_DIR", (dir / "env").c_str(), 1);
  {
    TcrvmServiceManager manager;
    // The folder from the variable gets a trailing slash added.
    EXPECT_EQ(manager.UnitDirectory(), dir / "env/");
    EXPECT_TRUE(manager.UnitDirectoryOverridden());
  }
  {
    // The argument wins over the variable, which is still set here. UnitPath appends the name and
    // ".service".
    TcrvmServiceManager manager(dir / "arg/");
    EXPECT_EQ(manager.UnitPath("x"), dir / "arg/x.service");
    EXPECT_TRUE(manager.UnitDirectoryOverridden());
  }
  ::unsetenv("CORVANE_UNIT_DIR");
}

TEST(TcrvmServiceManagerTest, InstallWritesAndReplacesUninstallRemoves) {
  test::TempDir dir;
  TcrvmServiceManager manager(dir.Path());
  const std::string path = dir / "exampleService.service";
  std::string expected, error;
  ASSERT_TRUE(ServiceUnitText(ExampleUnit(), expected, error));

  // The first install of a name reports "Wrote"; a second install over the same file reports
  // "Replaced".
  ASSERT_TRUE(manager.Install(ExampleUnit())) << manager.LastError();
  EXPECT_EQ(test::ReadFile(path), expected);
  ASSERT_EQ(manager.Outcome().size(), 1u);
  EXPECT_EQ(manager.Outcome()[0], "Wrote the unit " + path + ".");

  TServiceUnit changed = ExampleUnit();
  changed.ReadWritePaths = {"/srv/other/"};
  ASSERT_TRUE(manager.Install(changed)) << manager.LastError();
  EXPECT_NE(test::ReadFile(path).find("ReadWritePaths=-/srv/other/\n"), std::string::npos);
  EXPECT_EQ(manager.Outcome()[0], "Replaced the unit " + path + ".");

  ASSERT_TRUE(manager.Uninstall("exampleService")) << manager.LastError();
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(manager.Outcome()[0], "Removed the unit " + path + ".");

  // Removing a unit that is already gone fails. The error says "not installed" and names the path
  // it looked for.
  EXPECT_FALSE(manager.Uninstall("exampleService"));
  EXPECT_NE(manager.LastError().find("not installed"), std::string::npos) << manager.LastError();
  EXPECT_NE(manager.LastError().find(path), std::string::npos) << manager.LastError();
}

// A unit with tmpfiles.d lines gets its file beside it (the unit folder is
// the test's own) and loses it with the unit; a unit without lines leaves
// none behind.
TEST(TcrvmServiceManagerTest, TmpfilesFileComesAndGoesWithTheUnit) {
  test::TempDir dir;
  TcrvmServiceManager manager(dir.Path());
  // The tmpfiles.d file is named after the unit with ".conf" and sits in the same folder as the
  // unit.
  const std::string tmpfiles = dir / "exampleService.conf";
  EXPECT_EQ(manager.TmpfilesPath("exampleService"), tmpfiles);
  TServiceUnit unit = ExampleUnit();
  unit.Tmpfiles = {"f /run/lock/EXAMPLE_LOCK 0660 root root -"};
  ASSERT_TRUE(manager.Install(unit)) << manager.LastError();
  EXPECT_EQ(test::ReadFile(tmpfiles), "f /run/lock/EXAMPLE_LOCK 0660 root root -\n");
  // Outcome lists the unit first and the tmpfiles.d file second, one entry per file written.
  EXPECT_EQ(manager.Outcome(), (std::vector<std::string>{"Wrote the unit " + dir / "exampleService.service" + ".",
                                                         "Wrote " + tmpfiles + "."}));

  ASSERT_TRUE(manager.Uninstall("exampleService")) << manager.LastError();
  EXPECT_FALSE(FileExists(tmpfiles));
  EXPECT_EQ(manager.Outcome().back(), "Removed " + tmpfiles + ".");

  // Installing again without Tmpfiles lines writes no .conf file.
  ASSERT_TRUE(manager.Install(ExampleUnit())) << manager.LastError();
  EXPECT_FALSE(FileExists(tmpfiles));
}

TEST(TcrvmServiceManagerTest, InstallIntoAMissingFolderFailsNamingIt) {
  test::TempDir dir;
  TcrvmServiceManager manager(dir / "missing/");
  EXPECT_FALSE(manager.Install(ExampleUnit()));
  // The error names the full unit path it tried to write and the system's text for the missing
  // folder.
  EXPECT_NE(manager.LastError().find(dir / "missing/exampleService.service"), std::string::npos)
      << manager.LastError();
  EXPECT_NE(manager.LastError().find("No such file or directory"), std::string::npos) << manager.LastError();
}

}  // namespace
}  // namespace corv
