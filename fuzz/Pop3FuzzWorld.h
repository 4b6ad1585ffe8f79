// The world of the POP3 dialogue fuzzers (the one over a loopback socket and
// the one in process): a temporary mail root with a real corvaneMail.db,
// anna's inbox of three messages with its index.db, sentinel folders where
// path-like account names would lead, and a POP3 server over them that logs
// its traffic; then the checks after each dialogue and the reset before the
// next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pop3/crvmPop3Server.h"

namespace corv::fuzz {

// What one dialogue may leave behind, checked by CheckAndReset:
// - anna's inbox holds only message files it held before, unchanged, and
//   index.db and its lock file index.db.lock; a message has gone only when
//   the client sent QUIT and the server answered DELE of its number with
//   "+OK"; an index.db the dialogue rewrote loads, and lists the messages
//   left with the UIDs and sizes they had;
// - the folders that the account names ".", ".." and "x/../.." would name
//   if they reached the file system are untouched, and nothing is new at
//   the top of the temporary folder;
// - no traffic-log line carries more than the word PASS after it, and
//   anna's password is in the traffic log or the login lines given to
//   syslog only when the client sent it outside a PASS line.
//
// The state of the store between dialogues is kept as file stamps (inode,
// size, modification and change times), and an inotify queue on the same
// folders and files tells whether any of them can have changed: a dialogue
// that touched none costs one read of the queue to check and nothing to
// reset; otherwise every stamp is compared, and only what a dialogue changed
// is written back.
class TPop3FuzzWorld {
 public:
  // The world of this process, made at the first call, its server listening
  // on 127.0.0.1 (a free port).
  static TPop3FuzzWorld& Get();

  TPop3FuzzWorld(const TPop3FuzzWorld&) = delete;
  TPop3FuzzWorld& operator=(const TPop3FuzzWorld&) = delete;

  // The bytes a client sends for the fuzzer's input: anna's login first
  // when bit 0 of the first byte is set (so that the transaction-state
  // commands are reached without the fuzzer having to find the password),
  // then every byte after the first. The other bits of the first byte are
  // the target's to use. Input is overwritten (its capacity kept).
  static void ClientBytes(const std::uint8_t* Data, std::size_t Size, std::string& Input);

  TcorvPop3Server& Server();
  int Port() const;

  // Checks what the dialogue of Input, answered with Replies, left behind
  // (aborting through FUZZ_CHECK when a property does not hold), then
  // restores what it changed and empties the traffic log.
  void CheckAndReset(std::string_view Input, std::string_view Replies);

 private:
  TPop3FuzzWorld() = default;
  struct TState;
  TState* FState = nullptr;  // owned; lives as long as the process
};

}  // namespace corv::fuzz
