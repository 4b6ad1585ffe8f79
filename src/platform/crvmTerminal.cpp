/*
 * Reads one line of text for a secret: byte by byte from any descriptor, or from the controlling
 * terminal with echo switched off around the read and restored after it.
 */
#include "platform/crvmTerminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crvmFileIO.h"

namespace corv {

bool ReadLineFromDescriptor(int Fd, std::string& Line, std::string& Error) {
  Line.clear();
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(Fd, &c, 1);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    Line += c;
  }
  // any tells an empty line (a lone LF) apart from a descriptor that ended at once; a last line
  // without LF still counts.
  if (!any) {
    Error = "no line to read";
    return false;
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

bool ReadSecretFromTerminal(const std::string& Prompt, std::string& Line, std::string& Error) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Error = std::string("no terminal to read the password from (/dev/tty: ") + std::strerror(errno) + ")";
    return false;
  }
  termios saved{};
  // When tcgetattr fails, /dev/tty is left as it is and the line is read with echo.
  const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    // TCSAFLUSH also discards input typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);  // a terminal that keeps echoing still reads
  }
  (void)WriteAll(fd, Prompt);  // a lost prompt does not stop the reading
  const bool ok = ReadLineFromDescriptor(fd, Line, Error);
  // Restored whether or not the read succeeded.
  if (isTerminal) (void)::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)WriteAll(fd, "\n");  // the line end the user typed was not echoed
  ::close(fd);
  return ok;
}

}  // namespace corv
