// The outside mailer's command line and the message it composes. The
// system starts the mailer as
//
//   blat.exe BODYFILE -qe -server HOST -port N -f SENDER
//            -i "DISPLAY <SENDER>" -to RECIPIENTS -noh2 -subject SUBJECT
//
// from an argument vector: every option takes the next argument as its
// value whatever it holds, so a value that looks like an option stays a
// value. Options are matched without regard to case, as the Windows mailer
// matches them. The message goes to msmtp, which speaks SMTP.
#pragma once

#include <string>
#include <vector>

namespace Platform {
namespace Mailer {

// Exit codes of the mailer; every failure also prints its reason.
enum ExitCode : int {
    kExitSent = 0,
    kExitBadCommandLine = 1,
    kExitBodyUnreadable = 2,
    kExitDeliveryFailed = 3,
};

struct MailRequest {
    std::string bodyFile;
    std::string server;
    unsigned port = 25;
    std::string envelopeSender;           // -f; may be empty (the null reverse path)
    std::string fromHeader;               // -i; the envelope sender when absent
    std::vector<std::string> recipients;  // -to, split at commas, each a bare address
    std::string subject;
    bool quiet = false;                   // -q, -qe: nothing printed on success
    bool mailerHeader = true;             // -noh2 leaves out the X-Mailer line
};

// Reads the arguments after the program name. False with the reason in
// error for an unknown option, an option without its value, a second body
// file, a missing body file, server or recipient, a port outside 1..65535,
// or a header value or address that could break the message: a CR, LF or
// NUL anywhere, or an address with blanks, quotes, angle brackets or
// parentheses in it.
bool ParseCommandLine(const std::vector<std::string>& arguments, MailRequest& request, std::string& error);

// True for a bare address local@domain that can stand alone on an SMTP
// command line and in a header.
bool IsPlainAddress(const std::string& address);

// The whole message, headers and body, with LF line ends (msmtp sends CRLF).
// date is the RFC 5322 date text; messageId the Message-ID without brackets.
std::string ComposeMessage(const MailRequest& request, const std::string& body, const std::string& date,
                           const std::string& messageId);

// The subject as a header value: as it stands when it is printable ASCII
// and short, else an RFC 2047 encoded word (UTF-8, base64) per 45 bytes,
// folded onto continuation lines, never cutting a UTF-8 character.
std::string EncodeHeaderText(const std::string& text);

// The msmtp arguments, its program name first. The recipients follow "--".
std::vector<std::string> MsmtpArguments(const MailRequest& request);

}  // namespace Mailer
}  // namespace Platform
