// The repository agent's failure mail through the outside mailer.
#pragma once

#include "CvTypes.h"

// Records the mail settings once at start-up; false (mail stays off) when
// the server, the mailer or the recipients are missing or empty.
bool InitMailConfig(const char* server, DWORD port, const char* mailer, const char* sender, const char* recipients);
// Sends one message; null subject and recipients mean the agent's subject
// ("Vantrel Repository Agent Failure, <computer>") and the configured
// recipients. False, with nothing started, while mail is off.
bool SendMail(const char* body, const char* subject, const char* recipients);
