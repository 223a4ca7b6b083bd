// The collection agent's failure mail: the common mail code (Email.h) with
// the agent's default subject, "Vantrel Collection Agent Failure,
// <computer>". Start-up records the settings once; any thread may then send.
#pragma once

#include "CvTypes.h"
#include "Email.h"

namespace CvAudit {

constexpr const char* kFailureSubject = "Vantrel Collection Agent Failure, %s";

// False, with mail staying off, when a setting is missing or empty.
bool InitMailConfig(const char* server, DWORD port, const char* mailer, const char* sender, const char* recipients);
// Null subject and recipients mean the agent's subject and the configured
// recipients. False, with nothing started, while mail is off.
bool SendMail(const char* body, const char* subject = nullptr, const char* recipients = nullptr);
const MailNotifier& MailSettings();

}  // namespace CvAudit
