// Secrets that command-line programs take from their user: a line read from
// the terminal without echo, the overwriting of a secret's memory, and the
// clearing of a command-line argument, whose text other users of the
// machine can read from the process list.
#pragma once

#include <cstddef>
#include <string>

// Overwrites `size` bytes so that the compiler cannot drop the stores.
void WipeSecret(void* data, size_t size);
// Overwrites the text's characters and empties it.
void WipeString(std::string& text);

// Prints the prompt and reads one line of at most maxChars characters from
// the terminal of standard input with its echo switched off (the rest of a
// longer line is read and dropped); the line break is not kept. False,
// with `line` empty, when standard input is no terminal or nothing could be
// read.
bool ReadHiddenLine(const char* prompt, std::string& line, size_t maxChars = 1023);

// Overwrites the text of a command-line argument in place, so that the
// process list shows it no more.
void WipeArgument(char* argument);
