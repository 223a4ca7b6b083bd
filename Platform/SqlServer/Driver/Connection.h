// The connection side of the driver: connection strings, finding the
// server named by SERVER, the login, and the request/reply exchange every
// other call goes through.
#pragma once

#include <map>
#include <string>

#include "Handles.h"

namespace SqlStandin {
namespace Driver {

// "KEY=value;KEY={value with ;}}};..." into upper-case keys and their
// values; the first occurrence of a key wins. False for a brace that is
// never closed.
bool ParseConnectionString(const std::string& text, std::map<std::string, std::string>& out);

// The connection string the driver reports back as completed: the
// attributes it used, values braced where they need it.
std::string CompletedConnectionString(const std::map<std::string, std::string>& attributes);

// Connects and logs in with the attributes of a connection string (and of
// its DSN), posting diagnostics on the connection's area.
SQLRETURN Connect(Dbc& dbc, std::map<std::string, std::string> attributes);
void Disconnect(Dbc& dbc);

// One request and its reply. False with 08S01 (or HYT00) posted on `diag`
// when the link fails; the connection is then dead.
bool Exchange(Dbc& dbc, Wire::MessageType request, const std::string& payload, Wire::MessageType expected,
              std::string& reply, DiagArea& diag);

// The exchange through frame buffers the caller keeps: `frame` holds the
// encoded request afterwards, `payload` the reply's bytes.
template <typename Request, typename Reply>
bool Call(Dbc& dbc, Wire::MessageType type, const Request& request, Wire::MessageType expected, Reply& reply,
          DiagArea& diag, Wire::Encoder& frame, std::string& payload) {
    frame.Data().clear();
    Wire::Encode(frame, request);
    if (!Exchange(dbc, type, frame.Data(), expected, payload, diag)) return false;
    Wire::Decoder d(payload.data(), payload.size());
    if (!Wire::Decode(d, reply)) {
        diag.Add("08S01", "Protocol error in TDS stream");
        return false;
    }
    return true;
}

template <typename Request, typename Reply>
bool Call(Dbc& dbc, Wire::MessageType type, const Request& request, Wire::MessageType expected, Reply& reply,
          DiagArea& diag) {
    Wire::Encoder frame;
    std::string payload;
    return Call(dbc, type, request, expected, reply, diag, frame, payload);
}

// The client's attention: ends the result streaming on the connection. Sent
// without the exchange's lock, so another thread may send it while a fetch
// waits for its rows.
bool SendAttention(Dbc& dbc);

// Server diagnostics into the area; true when one of them is an error.
bool AddServerDiags(DiagArea& diag, const std::vector<Wire::Diag>& diags, const std::string& serverName);

}  // namespace Driver
}  // namespace SqlStandin
