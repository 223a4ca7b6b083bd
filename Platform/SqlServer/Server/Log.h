// The server's log: one line a message on standard error, prefixed with the
// program name and pid. Outside data goes in as arguments, never as the
// format. Passwords are never logged.
#pragma once

namespace SqlStandin {
namespace Server {

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Server
}  // namespace SqlStandin
