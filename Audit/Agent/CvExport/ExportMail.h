// The collection task's failure mail: the common mail code with the task's
// default subject, "Vantrel Collection Agent Failure, <this computer>".
#pragma once

#include "Email.h"

constexpr char kCollectionMailSubject[] = "Vantrel Collection Agent Failure, %s";

// The settings, once during start-up; false keeps mail off.
bool InitMailConfig(const char* smtpServerHost, unsigned long port, const char* mailerPath, const char* sender,
                    const char* recipient);
// False, sending nothing, before InitMailConfig succeeded. Null subject and
// recipient: the default subject and the configured recipient.
bool SendMail(const char* body, const char* subject, const char* recipient);
// The process's notifier (tests bound its wait).
MailNotifier& CollectionMail();
