#include "ChildMain.h"

#include <fcntl.h>

#include "ChildProtocol.h"
#include "CvException.h"
#include "CvFormat.h"
#include "Logger.h"
#include "StringUtil.h"
#include "Win32Error.h"

namespace Corv {

int ChildMain::Main() { return Main(0, 1); }

int ChildMain::Main(int input, int output) {
    if (fcntl(input, F_GETFD) < 0 || fcntl(output, F_GETFD) < 0) {
        const char* text = SystemErrorText(Win32ErrorFromErrno(errno));
        CvError(
            "Basic I/O error in child process.  The child process will shut down.\nError in %hs while trying to %hs: "
            "%hs",
            "GetStdHandle", "set up basic I/O in child process", text ? text : "");
        return 1;
    }
    for (;;) {
        RPCMessage request;
        try {
            request.readFromHandle(input);
        } catch (const CvException& e) {
            CvError("[CvS2] Could not read request from parent process: %hs", e.GetMessage());
            return 1;
        }
        RPCMessage reply;
        bool stop = false;
        uint32_t id = 0;
        try {
            id = request.scanUInt32();
        } catch (const CvException& e) {
            // An empty body names no function.
            CvError("[CvS2] Could not read request from parent process: %hs", e.GetMessage());
            return 1;
        }
        auto it = m_functions.find(static_cast<int32_t>(id));
        if (it == m_functions.end()) {
            CvDebug("Corv::ChildMain::Main():  Error: parent process called for function %u but no such function exists.",
                    id);
            reply.addUInt32(kChildReplyNotFound);
            reply.addString(CvFormat(u"Function #%u not found", id));
        } else {
            CvDebug("Corv::ChildMain::Main():  Invoking function #%u", id);
            reply.addUInt32(kChildReplySuccess);
            try {
                it->second(request, reply);
                stop = id == kChildExit;
            } catch (const CvException& e) {
                reply = RPCMessage();
                reply.addUInt32(kChildReplyFailed);
                reply.addString(TStringToWideString(e.GetMessage()));
            }
        }
        try {
            reply.writeToHandle(output);
        } catch (const CvException& e) {
            CvError("[CvS2] Error sending response to parent process: %hs", e.GetMessage());
            return 1;
        }
        if (stop) return 0;
    }
}

}  // namespace Corv
