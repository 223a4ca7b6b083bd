// CScriptSession: the script part of a session handle, over its event
// part: scripts run on the handle's connection (entrypoints.cpp).
#pragma once

#include <cstdint>

#include "events/EventSession.h"

class CScriptSession : public CEventSession {
public:
    int StartScript(int32_t transaction);
    int EndScript();
    int RunCmd(const char16_t* statement);
};
