// Passwords in memory and on the command line: wiping them, reading one
// from the terminal without echo, and taking one out of argv so that other
// users of the machine do not see it in the process list.
#pragma once

#include <cstddef>
#include <string>

// Overwrites `size` bytes so that the compiler cannot drop the stores.
void WipeSecret(void* data, size_t size);
// Overwrites the string's characters, then empties it.
void WipeString(std::string& text);
// Overwrites an argument's characters in place (argv's own memory, which is
// what the process list shows).
void WipeArgument(char* text);

// Prints the prompt on standard output and reads one line from the terminal
// on standard input with echo switched off; the line break is dropped.
// False, with nothing read, when standard input is no terminal or the read
// fails. At most kHiddenLineChars characters are kept.
constexpr size_t kHiddenLineChars = 1023;
bool ReadHiddenLine(const char* prompt, std::string& line);
