#include "Handles.h"

namespace SqlStandin {
namespace Driver {

void DiagArea::Add(const char* state, const std::string& text, int32_t native) {
    DiagRecord r;
    r.state = state;
    r.native = native;
    r.message = std::string(kDriverPrefix) + text;
    r.severity = 16;
    records.push_back(std::move(r));
}

void DiagArea::AddServer(const Wire::Diag& d, const std::string& serverName) {
    DiagRecord r;
    r.state = d.sqlState.size() == 5 ? d.sqlState : (d.severity > 10 ? "42000" : "01000");
    r.native = d.native;
    r.message = std::string(kServerPrefix) + d.message;
    r.severity = d.severity;
    r.msgState = d.state;
    r.line = d.line;
    r.serverName = serverName;
    records.push_back(std::move(r));
}

}  // namespace Driver
}  // namespace SqlStandin
