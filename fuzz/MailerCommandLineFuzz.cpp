// The outside mailer's command line: the input is the argument vector, its
// arguments separated by NUL bytes. An accepted line must compose a
// message whose header lines carry no line break of their own: the
// headers are exactly the mailer's own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "MailerCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) arguments.emplace_back();
        else arguments.back() += static_cast<char>(data[i]);
    }
    Platform::Mailer::MailRequest request;
    std::string error;
    if (!Platform::Mailer::ParseCommandLine(arguments, request, error)) return 0;
    std::string message = Platform::Mailer::ComposeMessage(request, "body\n", "Thu, 1 Jan 2026 00:00:00 +0000", "id@x");
    std::string headers = message.substr(0, message.find("\n\n"));
    if (headers.find('\r') != std::string::npos) std::abort();
    // Eight header lines (nine with X-Mailer); a folded subject continues
    // on lines that begin with a blank.
    size_t lines = 1;
    for (size_t at = headers.find('\n'); at != std::string::npos; at = headers.find('\n', at + 1))
        if (at + 1 < headers.size() && headers[at + 1] != ' ') ++lines;
    if (lines != (request.mailerHeader ? 9u : 8u)) std::abort();
    Platform::Mailer::MsmtpArguments(request);
    return 0;
}
