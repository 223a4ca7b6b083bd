#include "AgentMail.h"

#include "AgentTimings.h"

namespace CvAudit {

namespace {

MailNotifier& Notifier() {
    static MailNotifier notifier(kFailureSubject);
    return notifier;
}

}  // namespace

bool InitMailConfig(const char* server, DWORD port, const char* mailer, const char* sender, const char* recipients) {
    MailNotifier& notifier = Notifier();
    notifier.SetWaitLimit(Timings().mailWaitLimitMs.load());
    return notifier.InitMailConfig(server, port, mailer, sender, recipients);
}

bool SendMail(const char* body, const char* subject, const char* recipients) {
    return Notifier().SendMail(body, subject, recipients);
}

const MailNotifier& MailSettings() { return Notifier(); }

}  // namespace CvAudit
