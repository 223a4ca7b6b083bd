// The process frame of CvS2: initialisation, the function table over the
// component manager, and the guard that turns an escaped exception into an
// exit code.
#pragma once

#include <functional>
#include <string>

#include "ChildMain.h"
#include "CvTypes.h"
#include "Version.h"

namespace CvS2 {

// Exit code when an exception escapes the request loop: never 0, which the
// parent would take for an orderly stop.
constexpr int kExitEscapedException = 3;

struct ProcessInfo {
    Corvane::Version version;
    std::u16string installDirectory;  // up to 260 characters; empty when the registry has none
    bool initialized = false;
};
const ProcessInfo& GetProcessInfo();
// For tests that run the manager without InitializeCvS2.
void SetInstallDirectory(const std::u16string& directory);

// Process initialisation; never throws, failures are logged.
void InitializeCvS2(HINSTANCE module);
void Uninit();

// Registers the six functions (1 to 6 and 0xFFFFFFFF) over the process's
// component manager.
void RegisterFunctions(Corv::ChildMain& loop);

// Stops the components when they still run and ends the e-mail senders;
// failures are logged.
void ShutDownComponents();

// Runs body; a CvWin32Exception (a processor fault turned into an
// exception) that escapes ends the process at once with
// kExitEscapedException, any other CvException is logged and gives that
// code.
int RunGuarded(const std::function<int()>& body);

}  // namespace CvS2
