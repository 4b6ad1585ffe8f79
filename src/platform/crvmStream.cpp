/*
 * Splits what a stream delivers into CR LF lines; RecvLine and RecvMessageLine share one loop that
 * searches the buffer and, failing that, receives up to 16384 more bytes and searches again.
 * FInput holds the bytes not yet returned, starting at FInputPos, and FScanPos skips bytes already
 * searched. FDropping carries an over-long line that is being dropped from one call to the next.
 */
#include "platform/crvmStream.h"

#include <algorithm>
#include <cerrno>

namespace corv {

// Resets the positions too, so the next search starts at the front of an empty buffer.
void TcorvLineReader::Clear() {
  FInput.clear();
  FInputPos = FScanPos = 0;
  FDropping = false;
}

std::string TcorvLineReader::RecvLine(TcorvStream& Stream, int Timeout,
                                      std::chrono::steady_clock::time_point Deadline) {
  return Receive(Stream, Timeout, Deadline, false);
}

std::string TcorvLineReader::RecvMessageLine(TcorvStream& Stream, int Timeout,
                                             std::chrono::steady_clock::time_point Deadline) {
  return Receive(Stream, Timeout, Deadline, true);
}

void TcorvLineReader::EndOverLongLine(std::size_t LineEnd) {
  FDropping = false;
  // Skips the CR LF that ends the dropped line; a line already buffered after it stays for the
  // next call.
  FInputPos = LineEnd + 2;
  FScanPos = FInputPos;
  if (FInputPos == FInput.size()) Clear();
  FLastError = EMSGSIZE;
  FLastErrorDesc = "receive: line longer than " + std::to_string(kMaxLineLength) + " bytes";
}

std::string TcorvLineReader::Receive(TcorvStream& Stream, int Timeout, std::chrono::steady_clock::time_point Deadline,
                                     bool SkipOverLong) {
  FLastError = 0;
  FLastErrorDesc.clear();
  for (;;) {
    // FScanPos lies past FInputPos only after a receive that found no CR LF, so those bytes are
    // not searched again.
    const std::size_t from = FScanPos > FInputPos ? FScanPos : FInputPos;
    const std::size_t at = FInput.find("\r\n", from, 2);
    if (FDropping) {
      if (at != std::string::npos) {
        EndOverLongLine(at);
        return std::string();
      }
      // Nothing of the line is kept but a last CR, which may begin its CR LF.
      const bool carriageReturn = FInput.size() > FInputPos && FInput.back() == '\r';
      FInput.assign(carriageReturn ? "\r" : "");
      FInputPos = FScanPos = 0;
    } else {
      // A line of exactly kMaxLineLength bytes is still accepted, because the count excludes the
      // CR LF.
      if (at != std::string::npos && at - FInputPos <= kMaxLineLength) {
        std::string line(FInput, FInputPos, at - FInputPos);
        FInputPos = at + 2;
        FScanPos = FInputPos;
        if (FInputPos == FInput.size()) Clear();
        return line;
      }
      // No CR LF yet. The last byte may be the CR of a pair split across two
      // receives, so the next search starts there.
      const std::size_t pending = FInput.size() - FInputPos;
      // With kMaxLineLength 8192, 8193 pending bytes ending in CR may be 8192 bytes plus the CR of
      // their CR LF, so the reader waits for one more byte.
      if (at != std::string::npos || pending > kMaxLineLength + 1 ||
          (pending == kMaxLineLength + 1 && FInput.back() != '\r')) {
        if (SkipOverLong) {
          FDropping = true;
          // The dropping branch then ends the line at a CR LF already found, or discards the
          // buffer and waits.
          continue;
        }
        Clear();
        FLastError = EMSGSIZE;
        FLastErrorDesc = "receive: line longer than " + std::to_string(kMaxLineLength) + " bytes";
        return std::string();
      }
      // Moves the pending bytes to the front so the buffer does not keep lines already returned.
      if (FInputPos > 0) {
        FInput.erase(0, FInputPos);
        FInputPos = 0;
      }
      FScanPos = FInput.empty() ? 0 : FInput.size() - 1;
    }

    int wait = Timeout;
    if (Deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up, so a deadline less than a millisecond away still gets a wait of 1 ms instead
      // of an early time-out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        FLastError = kSocketTimedOut;
        FLastErrorDesc = "receive: deadline passed";
        return std::string();
      }
      // Capped at a day so that it fits an int; it is worked out again before each receive.
      const int leftMs = static_cast<int>(std::min<long long>(left.count(), 24LL * 3600 * 1000));
      wait = Timeout < 0 ? leftMs : std::min(Timeout, leftMs);
    }
    char chunk[16384];
    const std::size_t n = Stream.Receive(chunk, sizeof chunk, wait);
    // A time-out leaves the unfinished line buffered, or FDropping set, for the next call.
    if (n == 0) {
      FLastError = Stream.LastError();
      FLastErrorDesc = Stream.LastErrorDesc();
      return std::string();
    }
    FInput.append(chunk, n);
  }
}

}  // namespace corv
