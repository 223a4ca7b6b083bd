#include "RepositoryAgentMail.h"

// Mail stays off until the common mailer driver is in place.
bool InitMailConfig(const char*, DWORD, const char*, const char*, const char*) { return false; }
bool SendMail(const char*, const char*, const char*) { return false; }
