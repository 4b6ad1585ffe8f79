// Reading a secret line: from the controlling terminal without echo, or from
// a descriptor such as standard input.
#pragma once

#include <string>

namespace corv {

// Writes Prompt to the controlling terminal (/dev/tty), reads one line from it
// with echo off, restores the terminal and ends the line shown. Line gets the
// text without its line end. False with Error set when there is no terminal
// or it cannot be read.
bool ReadSecretFromTerminal(const std::string& Prompt, std::string& Line, std::string& Error);

// Reads one line from the descriptor Fd, byte by byte (nothing after the
// line is consumed): Line without its LF and a CR before it. False with
// Error set when Fd ends before any byte or cannot be read.
bool ReadLineFromDescriptor(int Fd, std::string& Line, std::string& Error);

}  // namespace corv
