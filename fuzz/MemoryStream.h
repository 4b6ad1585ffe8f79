// A connection's byte stream over memory, for the in-process dialogue
// fuzzers: the client's bytes are all there from the start and come out in
// chunks of chosen sizes, as a socket's receives cut them; the server's
// replies are gathered in a string of the caller's (the connection owns and
// frees the stream at its end). Like the rest of the harness, its code is
// built without coverage counters: it is not the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crvmStream.h"

namespace corv::fuzz {

// One dialogue's stream. Receive hands out the next chunk (never more than
// asked for) and, once the input is used up, reports that the peer closed
// (kSocketConnReset); it never waits, so it never times out. Send appends to
// the caller's Sent, which must outlive the stream. Used by one thread, like
// every stream.
class TMemoryStream : public TcorvStream {
 public:
  // Chunking 0 hands the input out in receives as large as the reader asks
  // for (a client that pipelines everything); any other value cuts it into
  // chunks of 1 to 4 * Chunking bytes in a sequence fixed by Chunking, so
  // that lines, and CR LF pairs, are split across receives.
  TMemoryStream(std::string_view Input, std::uint8_t Chunking, std::string& Sent)
      : FInput(Input), FChunking(Chunking), FSent(Sent) {}

  std::size_t Receive(char* Buffer, std::size_t Size, int Timeout) override;
  bool Send(std::string_view Data) override;

 private:
  // 1 .. 4 * FChunking, from a small linear congruential sequence.
  std::size_t NextChunk();

  std::string_view FInput;  // not yet received; borrowed from the caller
  const std::uint8_t FChunking;
  std::uint32_t FState = 0;
  std::string& FSent;       // not owned
};

}  // namespace corv::fuzz
