// The repository agent's failure mail: the common mail code (Email.h) with
// the agent's default subject, "Vantrel Repository Agent Failure, <computer>".
// Start-up records the settings once; any thread may then send. The
// mailer gets RepAgentTimings().mailWaitLimitMs to end before it is ended
// and reported, so that a hung mailer cannot hold the agent's single import
// worker.
#pragma once

#include "CvTypes.h"
#include "Email.h"

namespace RepAgent {

constexpr const char* kFailureSubject = "Vantrel Repository Agent Failure, %s";

// False, with mail staying off, when the server, the mailer or the
// recipients are missing or empty, or when the sender is empty (the mailer
// would be given a sender option without an address): that is logged with
// what to set.
bool InitMailConfig(const char* server, DWORD port, const char* mailer, const char* sender, const char* recipients);
// Null subject and recipients mean the agent's subject and the configured
// recipients (a comma-separated list: each one gets the message). False,
// with nothing started and nothing logged, while mail is off.
bool SendMail(const char* body, const char* subject, const char* recipients);
// The agent's settings and default subject.
const MailNotifier& MailSettings();

}  // namespace RepAgent
