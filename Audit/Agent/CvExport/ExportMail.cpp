#include "ExportMail.h"

MailNotifier& CollectionMail() {
    static MailNotifier notifier(kCollectionMailSubject);
    return notifier;
}

bool InitMailConfig(const char* smtpServerHost, unsigned long port, const char* mailerPath, const char* sender,
                    const char* recipient) {
    return CollectionMail().InitMailConfig(smtpServerHost, port, mailerPath, sender, recipient);
}

bool SendMail(const char* body, const char* subject, const char* recipient) {
    return CollectionMail().SendMail(body, subject, recipient);
}
