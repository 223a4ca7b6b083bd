#include "ConsoleSecret.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

void WipeSecret(void* data, size_t size) {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void WipeString(std::string& text) {
    if (!text.empty()) WipeSecret(text.data(), text.size());
    text.clear();
}

bool ReadHiddenLine(const char* prompt, std::string& line, size_t maxChars) {
    WipeString(line);
    if (!isatty(STDIN_FILENO)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo goes off, and what was typed ahead (and echoed) is dropped, before
    // the prompt shows: an answer typed once the prompt is seen is never lost.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    std::vector<char> buffer(maxChars + 2, '\0');
    const bool read = std::fgets(buffer.data(), static_cast<int>(buffer.size()), stdin) != nullptr;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    std::fputs("\n", stdout);
    if (read) {
        size_t length = std::strcspn(buffer.data(), "\r\n");
        // A longer line: its rest is not taken as the next answer.
        if (buffer[length] == '\0' && length == buffer.size() - 1) {
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
        }
        if (length > maxChars) length = maxChars;
        line.assign(buffer.data(), length);
    }
    WipeSecret(buffer.data(), buffer.size());
    return read;
}

void WipeArgument(char* argument) {
    if (argument != nullptr) WipeSecret(argument, std::strlen(argument));
}
