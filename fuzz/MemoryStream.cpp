#include "MemoryStream.h"

#include <algorithm>

namespace corv::fuzz {

std::size_t TMemoryStream::Receive(char* Buffer, std::size_t Size, int /*Timeout*/) {
  ClearError();
  if (FInput.empty()) {
    SetError(kSocketConnReset, "receive: the peer closed the connection");
    return 0;
  }
  std::size_t n = std::min(Size, FInput.size());
  if (FChunking != 0) n = std::min(n, NextChunk());
  FInput.copy(Buffer, n);
  FInput.remove_prefix(n);
  return n;
}

bool TMemoryStream::Send(std::string_view Data) {
  ClearError();
  FSent.append(Data);
  return true;
}

std::size_t TMemoryStream::NextChunk() {
  FState = FState * 1103515245u + 12345u + FChunking;
  return 1 + (FState >> 16) % (4u * FChunking);
}

}  // namespace corv::fuzz
