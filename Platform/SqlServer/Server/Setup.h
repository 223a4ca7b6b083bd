// Applies an instance script (InitScript.h) to an instance folder through
// the catalogue: settings into instance.conf, then databases, then logins.
#pragma once

#include "InitScript.h"

#include <string>

namespace SqlStandin {
namespace Server {

// False with err "line N: ..." for the first command the catalogue refuses;
// what came before it stays applied.
bool ApplyInitScript(const std::string& instanceDir, const InitScript& script, std::string& err);

}  // namespace Server
}  // namespace SqlStandin
