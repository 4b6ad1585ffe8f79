// How a test server program learns that it should stop: its standard input
// closes (the test that started it is gone), or a signal arrives.
#pragma once

namespace corv::test {

// Blocks SIGTERM, SIGINT, SIGHUP and SIGPIPE in the calling thread and in
// every thread started after it (so make it before any), and takes the first
// three through a descriptor. One per program, owned by main.
class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // False when the descriptor could not be made (the reason went to stderr).
  bool Valid() const { return FHandle >= 0; }
  // Waits until standard input closes or one of the signals arrives: the
  // signal's number, or 0 for the end of the input.
  int Wait();

 private:
  int FHandle = -1;
};

}  // namespace corv::test
