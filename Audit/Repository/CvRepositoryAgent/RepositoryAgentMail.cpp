/*
 * Keeps one process-wide notifier, which InitMailConfig sets up and the other functions use, so it
 * has to run before mail can be sent.
 */
#include "RepositoryAgentMail.h"

#include "Logger.h"
#include "RepositoryAgentTimings.h"

namespace RepAgent {

namespace {

// Built on first use; the language makes that initialization thread-safe.
MailNotifier& Notifier() {
    static MailNotifier notifier(kFailureSubject);
    return notifier;
}

}  // namespace

bool InitMailConfig(const char* server, DWORD port, const char* mailer, const char* sender, const char* recipients) {
    if (sender == nullptr || *sender == 0) {
        // Logged only when server and recipients are both set, since otherwise mail was not
        // configured at all.
        if (server != nullptr && *server != 0 && recipients != nullptr && *recipients != 0)
            CvError("Failure e-mail of the repository agent is off: no sender address is set (SMTPSender). Set the "
                    "address that the agent's mail is sent from.");
        return false;
    }
    MailNotifier& notifier = Notifier();
    notifier.SetWaitLimit(RepAgentTimings().mailWaitLimitMs.load());
    return notifier.InitMailConfig(server, port, mailer, sender, recipients);
}

bool SendMail(const char* body, const char* subject, const char* recipients) {
    return Notifier().SendMail(body, subject, recipients);
}

const MailNotifier& MailSettings() { return Notifier(); }

}  // namespace RepAgent
