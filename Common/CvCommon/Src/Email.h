// Failure mail through the outside mailer of the install directory. The
// collection task, both agents and CvS2 share this code; each gives its own
// default subject. Nothing here speaks SMTP: a message's body goes to a
// private temporary file and the mailer is started on it from an argument
// vector (never a command line a shell or a parser splits), watched for a
// bounded time and judged by its exit code and its output.
#pragma once

#include <string>
#include <vector>

#include "CvTypes.h"

// One message: sender, recipient, subject, body.
struct EmailMessage {
    std::string sender;
    std::string recipient;
    std::string subject;
    std::string body;
};

// The mailer's file name in the install directory.
constexpr char kMailerProgram[] = "blat.exe";
// The mailer is given this long before its output is read; it then has
// until the limit, after which it and its children are ended.
constexpr unsigned kMailerFirstWaitMs = 3000;
constexpr unsigned kMailerWaitLimitMs = 120000;
// Setting sizes, terminating NUL included.
constexpr size_t kMailHostSize = 260;
constexpr size_t kMailPathSize = 260;
constexpr size_t kMailAddressSize = 512;

// The install directory joined with the mailer's name; a separator is put
// between them unless the directory already ends with one ('/' or '\').
std::string MailerPathIn(const std::string& installDirectory);

// The mailer's argument vector, the mailer's path first: body file, -qe,
// -server, -port, -f, -i "Corvane Vantrel <sender>", -to, -noh2, -subject;
// each value one argument.
std::vector<std::string> MailerArguments(const std::string& mailerExe, const std::string& bodyFile,
                                         const EmailMessage& message, const std::string& smtpServer, int port);

// Sends one message through the mailer. Never throws: every failure is
// logged once and gives false. A sender, recipient, subject or server
// holding CR, LF or NUL is refused before anything is written or started.
// A mailer still running after waitLimitMs is ended and reported.
bool EmailSend(const char* mailerExe, const EmailMessage& message, const char* smtpServer, int port,
               unsigned waitLimitMs = kMailerWaitLimitMs);

// True when the directory exists or was made with its missing parents; a
// path longer than 260 characters, or one whose existing part is not a
// directory, fails.
bool EnsureDirectoryExists(const char* path);

// A new, empty body file "<prefix>XXXXXX.tmp", mode 0600, inside a new
// private directory (0700) of the temporary directory ($TMPDIR, else
// /tmp). The open descriptor, or -1 with errno set; path and directory are
// filled either way as far as they were made.
int GetTempFile(std::string& path, std::string& directory, const char* prefix);

// Appends to output everything read from the descriptor until its end, in
// reads of 1,024 bytes. Raises the Win32 error for "ReadFile" when a read
// fails.
void ReadPipeFully(std::string& output, int fd);

// One program's mail settings and its default subject. The settings are
// written once during start-up (InitMailConfig) and only read afterwards,
// so any thread may send.
class MailNotifier {
public:
    // subjectFormat holds one %s, the name of the computer that sends.
    explicit MailNotifier(const char* subjectFormat);

    // False, with mail staying off, when the server, the mailer path or the
    // recipient is missing or empty, or a value does not fit its setting.
    // An empty sender is accepted.
    bool InitMailConfig(const char* smtpServerHost, unsigned long port, const char* mailerPath, const char* sender,
                        const char* recipient);
    // False, sending nothing and logging nothing, before a successful
    // InitMailConfig. A null subject is the default one, a null recipient
    // the configured one.
    bool SendMail(const char* body, const char* subject, const char* recipient) const;

    bool IsInitialized() const { return m_initialized; }
    const std::string& DefaultSubject() const { return m_defaultSubject; }
    void SetWaitLimit(unsigned milliseconds) { m_waitLimitMs = milliseconds; }

private:
    std::string m_subjectFormat;
    std::string m_smtpServerHost;
    DWORD m_smtpPort = 0;
    std::string m_mailerPath;
    std::string m_sender;
    std::string m_recipient;
    std::string m_defaultSubject;
    unsigned m_waitLimitMs = kMailerWaitLimitMs;
    bool m_initialized = false;
};
