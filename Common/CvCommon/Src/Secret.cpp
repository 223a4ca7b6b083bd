/*
 * Clears secrets from memory and reads a password with echo off; ReadHiddenLine wipes its own
 * buffer, while the string it fills is the caller's to pass to WipeString.
 */
#include "Secret.h"

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

void WipeSecret(void* data, size_t size) {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void WipeString(std::string& text) {
    // The wipe must come before clear(), which sets the size to zero.
    if (!text.empty()) WipeSecret(text.data(), text.size());
    text.clear();
}

void WipeArgument(char* text) {
    if (text != nullptr) WipeSecret(text, std::strlen(text));
}

bool ReadHiddenLine(const char* prompt, std::string& line) {
    if (!isatty(STDIN_FILENO)) return false;
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before echo went off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The two extra bytes hold the line break and the NUL.
    char buffer[kHiddenLineChars + 2] = {};
    const bool read = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stdout);
    if (read) {
        size_t length = std::strlen(buffer);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
        line.assign(buffer, length);
    }
    WipeSecret(buffer, sizeof buffer);
    return read;
}
