#include "Connection.h"

#include "Instance.h"
#include "Log.h"
#include "Network.h"
#include "Protocol.h"
#include "Session.h"
#include "Traces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace SqlStandin {
namespace Server {

namespace {

using Wire::Diag;
using Wire::MessageType;

// A client that connects and says nothing may hold its thread this long.
constexpr int kLoginTimeoutSeconds = 30;

Diag MakeDiag(const char* sqlState, int32_t native, int32_t severity, std::string message) {
    Diag d;
    d.sqlState = sqlState;
    d.native = native;
    d.severity = severity;
    d.state = 1;
    d.line = 1;
    d.message = std::move(message);
    return d;
}

Diag LoginFailed(const std::string& user) {
    return MakeDiag("28000", 18456, 14, "Login failed for user '" + user + "'.");
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Attribute(const Wire::LoginRequest& req, const char* key) {
    auto it = req.attributes.find(key);
    return it == req.attributes.end() ? std::string() : it->second;
}

void SetReceiveTimeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

template <typename M> bool Reply(int fd, MessageType type, const M& message) {
    Wire::Encoder e;
    Wire::Encode(e, message);
    return Wire::SendFrame(fd, type, e.Data());
}

// What a batch whose reply would not fit in its frame answers instead: a
// failure with a message, rather than the end of the connection.
Wire::BatchReply TooBig(const Wire::BatchReply& reply, size_t bytes) {
    LogError("a reply of %zu bytes exceeds the frame limit", bytes);
    Wire::BatchReply tooBig;
    tooBig.failed = true;
    tooBig.database = reply.database;
    tooBig.diags.push_back(MakeDiag("HY000", 0, 16,
                                    "The results of the batch exceed the server's limit of " +
                                        std::to_string(Wire::kMaxFrame / (1024 * 1024)) + " MB."));
    return tooBig;
}

bool ReplyBatch(int fd, const Wire::BatchReply& reply) {
    Wire::Encoder e;
    Wire::Encode(e, reply);
    if (e.Data().size() < Wire::kMaxFrame) return Wire::SendFrame(fd, MessageType::BatchReply, e.Data());
    return Reply(fd, MessageType::BatchReply, TooBig(reply, e.Data().size()));
}

// Names from a client go into the log as data; control characters are
// shown as '?' so a name cannot forge log lines.
std::string Printable(const std::string& text) {
    std::string out = text.substr(0, 256);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The connection as its trace events name it: the client's host and
// application as it gave them, the OS user of integrated security.
Trace::ClientContext ClientOf(const Wire::LoginRequest& req, const Catalog::InstanceConfig& config,
                              const std::string& login, bool integrated, int32_t spid) {
    Trace::ClientContext c;
    c.spid = spid;
    c.login = login;
    c.host = Attribute(req, "WSID");
    c.application = Attribute(req, "APP");
    c.serverName = Catalog::ServerName(config);
    if (integrated) {
        // DOMAIN\user: the domain is the server's machine, as for a local
        // Windows account.
        size_t slash = login.find('\\');
        c.ntUser = slash == std::string::npos ? login : login.substr(slash + 1);
        c.ntDomain = slash == std::string::npos ? Catalog::ServerName(config) : login.substr(0, slash);
        size_t instance = c.ntDomain.find('\\');
        if (instance != std::string::npos) c.ntDomain.resize(instance);
    }
    return c;
}

// Login Failed (20) into the instance's traces, as SQL Server raises it for
// a refused login.
void TraceLoginFailed(ServerContext& ctx, const Wire::LoginRequest& req, const Catalog::InstanceConfig& config,
                      const std::string& user, const Diag& refusal, bool integrated) {
    Trace::TraceServer& traces = Trace::TraceServer::For(ctx.instanceDir);
    if (!traces.Wants(Trace::Event::LoginFailed)) return;
    Trace::TraceEvent e = Trace::ClientEvent(Trace::Event::LoginFailed,
                                             ClientOf(req, config, user, integrated, ctx.nextSpid.load()));
    e.SetText(Trace::Col::TextData, refusal.message);
    e.SetInt(Trace::Col::Error, refusal.native);
    e.SetInt(Trace::Col::Severity, refusal.severity);
    e.SetInt(Trace::Col::State, refusal.state);
    e.SetInt(Trace::Col::Success, 0);
    traces.Raise(e);
}

struct Accepted {
    Catalog::InstanceConfig config;
    std::string login;
    std::string database;
    int32_t spid = 0;
    bool integrated = false;
};

// Checks a login request. On success fills `out`; on refusal fills the
// reply's diagnostics. The password is never logged or echoed.
bool CheckLogin(const Wire::LoginRequest& req, int fd, bool local, ServerContext& ctx, Wire::LoginReply& reply,
                Accepted& out) {
    const std::string& dir = ctx.instanceDir;
    if (req.protocolVersion != Wire::kProtocolVersion) {
        reply.diags.push_back(MakeDiag("08001", 0, 16,
                                       "The server speaks protocol version " +
                                           std::to_string(Wire::kProtocolVersion) + ", the client " +
                                           std::to_string(req.protocolVersion) + "."));
        return false;
    }
    std::string err;
    if (!Catalog::LoadInstanceConfig(dir, out.config, err)) {
        LogError("cannot read the instance configuration: %s", err.c_str());
        reply.diags.push_back(MakeDiag("08004", 0, 16, "The server cannot read its configuration."));
        return false;
    }

    std::string trusted = Upper(Attribute(req, "TRUSTED_CONNECTION"));
    bool integrated = trusted == "YES" || trusted == "TRUE" || trusted == "SSPI";
    Catalog::LoginInfo info;
    std::string user;
    if (integrated) {
        if (!local) {
            reply.diags.push_back(MakeDiag("28000", 18452, 14,
                                           "Login failed for user '(null)'. Reason: Not associated with a "
                                           "trusted SQL Server connection."));
            LogInfo("refused a trusted connection over TCP");
            return false;
        }
        // The peer's identity comes from the kernel, never from what the
        // client claims in osUser.
        uid_t uid;
        if (!PeerUid(fd, uid) || (user = UserName(uid)).empty()) {
            reply.diags.push_back(LoginFailed("(null)"));
            LogInfo("refused a trusted connection: the peer's user is unknown");
            return false;
        }
    } else {
        user = Attribute(req, "UID");
    }
    if (out.config.faultRefuseLogins) {
        reply.diags.push_back(LoginFailed(user));
        LogInfo("refused login '%s' (fault.refuse_logins)", Printable(user).c_str());
        return false;
    }
    if (integrated) {
        if (!Catalog::FindLogin(dir, user, info) || !info.windows || info.denied) {
            reply.diags.push_back(LoginFailed(user));
            LogInfo("login failed for OS user '%s': no Windows login of that name", Printable(user).c_str());
            return false;
        }
    } else if (!Catalog::VerifyLogin(dir, user, Attribute(req, "PWD"), info)) {
        reply.diags.push_back(LoginFailed(user));
        LogInfo("login failed for user '%s'", Printable(user).c_str());
        return false;
    }

    std::string requested = Attribute(req, "DATABASE");
    Catalog::DatabaseEntry db;
    if (!requested.empty()) {
        if (!Catalog::FindDatabase(dir, requested, db)) {
            reply.diags.push_back(MakeDiag("42000", 4060, 11,
                                           "Cannot open database requested in login '" + requested +
                                               "'. Login fails."));
            LogInfo("login '%s': no database '%s'", info.name.c_str(), Printable(requested).c_str());
            return false;
        }
    } else {
        std::string fallback = info.defaultDatabase.empty() ? std::string("master") : info.defaultDatabase;
        if (!Catalog::FindDatabase(dir, fallback, db)) {
            reply.diags.push_back(MakeDiag("42000", 4064, 11, "Cannot open user default database. Login failed."));
            LogInfo("login '%s': its default database '%s' is missing", info.name.c_str(), fallback.c_str());
            return false;
        }
    }
    out.login = info.name;
    out.integrated = integrated;
    out.database = db.name;
    out.spid = ctx.nextSpid.fetch_add(1);
    return true;
}

// A result that streams: sp_trace_getdata's rowset, read from its trace.
struct Stream {
    Trace::TraceServer::Reader reader;
    bool active = false;
    uint32_t version7Mask = 0;  // xp_trace_getevents' rows (SQL Server 7.0) when set
};

// One row of xp_trace_getevents: the event's class, then the queue's
// columns in 7.0's order, NULL where the event has none.
void AppendVersion7Row(const Trace::TraceEvent& event, uint32_t mask, std::vector<std::vector<Wire::Value>>& rows) {
    std::vector<Wire::Value> row{Wire::IntValue(event.eventClass)};
    for (uint16_t c : Trace::kVersion7ColumnOrder) {
        if (!(Trace::Version7Bit(c) & mask)) continue;
        const Trace::TraceValue* v = event.Find(c);
        Wire::Value out;
        if (v) {
            switch (v->type) {
            case Trace::ColumnType::Int: out = Wire::IntValue(static_cast<int32_t>(static_cast<uint32_t>(v->integer))); break;
            case Trace::ColumnType::Text: out = Wire::TextValue(v->bytes); break;
            case Trace::ColumnType::Time: out = Wire::TextValue(Trace::FormatTime(v->time)); break;
            default:
                out.kind = Wire::ValueKind::Blob;
                out.bytes = Trace::EncodeValue(*v);
                break;
            }
        }
        row.push_back(out);
    }
    rows.push_back(std::move(row));
}

// The rows of one rowset item, as sp_trace_getdata gives them: a row per
// field (column id, length, data), an event's EVENT_BEGIN first with its
// class and the number of fields that follow.
void AppendItemRows(const Trace::RowsetItem& item, std::vector<std::vector<Wire::Value>>& rows) {
    auto row = [&](uint16_t id, const std::string& data) {
        Wire::Value blob;
        blob.kind = Wire::ValueKind::Blob;
        blob.bytes = data;
        rows.push_back({Wire::IntValue(id), Wire::IntValue(static_cast<int64_t>(data.size())), blob});
    };
    if (item.stopped) {
        row(Trace::kTraceStop, std::string());
        return;
    }
    std::string begin(4, '\0');
    const uint32_t value = item.event.eventClass | (static_cast<uint32_t>(item.event.columns.size()) << 16);
    for (int i = 0; i < 4; ++i) begin[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    row(Trace::kEventBegin, begin);
    for (const auto& [id, v] : item.event.columns) row(id, Trace::EncodeValue(v));
}

// A StreamFetch: waits for the stream's next items (ending the wait when
// the client sends its attention), gives what is there. False when the
// connection is to close.
bool ServeStreamFetch(int fd, Stream& stream) {
    Wire::StreamRowsReply reply;
    if (!stream.active) {
        reply.ended = true;
        return Reply(fd, MessageType::StreamRows, reply);
    }
    bool peerSpoke = false;
    auto interrupted = [&] {
        pollfd p{fd, POLLIN, 0};
        peerSpoke = ::poll(&p, 1, 0) > 0;
        return peerSpoke;
    };
    Trace::RowsetItem item;
    if (!stream.reader.Next(item, std::function<bool()>(interrupted))) {
        // The client's attention (or its going away) ends the wait.
        MessageType type;
        std::string payload;
        if (!Wire::RecvFrame(fd, type, payload) || type != MessageType::Attention) return false;
        stream.reader.Done();
        stream.active = false;
        reply.ended = true;
        reply.cancelled = true;
        return Reply(fd, MessageType::StreamRows, reply);
    }
    // Whatever else is there goes along, up to a frame's worth.
    constexpr size_t kMaxItems = 1000;
    for (size_t n = 0;; ++n) {
        if (!stream.version7Mask) AppendItemRows(item, reply.rows);
        else if (!item.stopped) AppendVersion7Row(item.event, stream.version7Mask, reply.rows);
        if (item.stopped) {
            reply.ended = true;
            break;
        }
        if (n + 1 >= kMaxItems || !stream.reader.TryNext(item)) break;
    }
    bool sent = Reply(fd, MessageType::StreamRows, reply);
    if (reply.ended) {
        stream.active = false;
        stream.reader.Done();
    }
    return sent;
}

// Runs one request through the session and sends its reply. False when the
// frame is not a request the protocol knows or its fields are damaged: the
// connection is then closed, as a server does with a peer it cannot follow.
bool Dispatch(int fd, MessageType type, const std::string& payload, Engine::Session& session, Stream& stream,
              bool& sent, bool& closeAfter) {
    Wire::Decoder d(payload.data(), payload.size());
    sent = false;
    auto internal = [](const std::exception& e) {
        LogError("request failed: %s", e.what());
        return MakeDiag("HY000", 0, 16, std::string("The server failed the request: ") + e.what());
    };
    switch (type) {
    case MessageType::ExecDirect:
    case MessageType::Catalog: {
        Wire::BatchReply reply;
        try {
            if (type == MessageType::ExecDirect) {
                Wire::ExecRequest req;
                if (!Wire::Decode(d, req)) return false;
                reply = session.Execute(req);
            } else {
                Wire::CatalogRequest req;
                if (!Wire::Decode(d, req)) return false;
                reply = session.Catalog(req);
            }
        } catch (const std::exception& e) {
            reply = Wire::BatchReply{};
            reply.failed = true;
            reply.diags.push_back(internal(e));
            reply.database = session.CurrentDatabase();
        }
        closeAfter = reply.connectionLost;
        if (stream.active) {
            // A new request ends the stream that was left unread.
            stream.reader.Done();
            stream.active = false;
        }
        if (reply.streaming) {
            stream.active = session.TakeStreamingTrace(stream.reader, stream.version7Mask);
            reply.streaming = stream.active;
        }
        sent = ReplyBatch(fd, reply);
        return true;
    }
    case MessageType::StreamFetch: {
        if (!payload.empty()) return false;
        sent = ServeStreamFetch(fd, stream);
        return true;
    }
    case MessageType::Attention: {
        // Between fetches: the stream ends, and nothing is answered.
        if (!payload.empty()) return false;
        stream.reader.Done();
        stream.active = false;
        sent = true;
        return true;
    }
    case MessageType::ExecArray: {
        Wire::ArrayRequest req;
        if (!Wire::Decode(d, req)) return false;
        // The sets run in order until every one has run, the connection is
        // to end, or the replies so far fill kArrayReplyBytes; the client
        // sends the sets left over again.
        Wire::ArrayReplyEncoder reply;
        bool lost = false;
        auto add = [&](const Wire::BatchReply& one) {
            lost = one.connectionLost;
            if (reply.Add(one, Wire::kMaxFrame)) return;
            // A set whose reply does not fit in what is left of the frame.
            Wire::Encoder e;
            Wire::Encode(e, one);
            reply.Add(TooBig(one, e.Data().size()));
        };
        auto failure = [&](const std::exception& e) {
            Wire::BatchReply one;
            one.failed = true;
            one.diags.push_back(internal(e));
            one.database = session.CurrentDatabase();
            return one;
        };
        try {
            Engine::Session::ArrayRun run(session, req.sql);
            for (const std::vector<Wire::Param>& params : req.sets) {
                if (reply.Size() >= Wire::kArrayReplyBytes || lost) break;
                Wire::BatchReply one;
                try {
                    one = run.Execute(params);
                } catch (const std::exception& e) {
                    one = failure(e);
                }
                add(one);
            }
        } catch (const std::exception& e) {
            // The array could not be set up: its first set fails, and the
            // client's resending makes each of the others fail the same way.
            if (reply.Count() == 0) add(failure(e));
        }
        closeAfter = lost;
        sent = Wire::SendFrame(fd, MessageType::ArrayReply, reply.Data());
        return true;
    }
    case MessageType::Prepare: {
        Wire::PrepareRequest req;
        if (!Wire::Decode(d, req)) return false;
        Wire::DescribeReply reply;
        try {
            reply = session.Describe(req);
        } catch (const std::exception& e) {
            reply = Wire::DescribeReply{};
            reply.diags.push_back(internal(e));
        }
        sent = Reply(fd, MessageType::DescribeReply, reply);
        return true;
    }
    case MessageType::SetAutocommit:
    case MessageType::EndTran:
    case MessageType::Cancel: {
        Wire::StatusReply reply;
        try {
            if (type == MessageType::SetAutocommit) {
                Wire::SetAutocommitRequest req;
                if (!Wire::Decode(d, req)) return false;
                reply = session.SetAutocommit(req.on);
            } else if (type == MessageType::EndTran) {
                Wire::EndTranRequest req;
                if (!Wire::Decode(d, req)) return false;
                reply = session.EndTran(req.commit);
            } else {
                // Requests are answered one at a time, so by the time a
                // cancel arrives there is nothing left running to stop.
                if (!payload.empty()) return false;
            }
        } catch (const std::exception& e) {
            reply = Wire::StatusReply{};
            reply.ok = false;
            reply.diags.push_back(internal(e));
        }
        sent = Reply(fd, MessageType::StatusReply, reply);
        return true;
    }
    default: return false;
    }
}

}  // namespace

void ServeConnection(int fd, bool local, ServerContext& ctx) {
    SetReceiveTimeout(fd, kLoginTimeoutSeconds);
    MessageType type;
    std::string payload;
    if (!Wire::RecvFrame(fd, type, payload)) {
        if (errno == EMSGSIZE || errno == EPROTO)
            LogInfo("closing a connection whose first frame is malformed: %s", std::strerror(errno));
        return;
    }
    Wire::LoginRequest req;
    Wire::Decoder d(payload.data(), payload.size());
    if (type != MessageType::Login || !Wire::Decode(d, req)) {
        LogInfo("closing a connection that did not start with a login");
        return;
    }
    std::fill(payload.begin(), payload.end(), '\0');  // it holds the password
    payload.clear();

    Wire::LoginReply reply;
    Accepted accepted;
    std::unique_ptr<Engine::Session> session;
    bool ok = CheckLogin(req, fd, local, ctx, reply, accepted);
    if (!ok && !reply.diags.empty() && reply.diags.front().native == 18456) {
        std::string trusted = Upper(Attribute(req, "TRUSTED_CONNECTION"));
        bool integrated = trusted == "YES" || trusted == "TRUE" || trusted == "SSPI";
        std::string user = reply.diags.front().message;
        // The login the refusal names ("Login failed for user 'x'.").
        size_t open = user.find('\''), close = user.rfind('\'');
        user = open != std::string::npos && close > open ? user.substr(open + 1, close - open - 1) : std::string();
        TraceLoginFailed(ctx, req, accepted.config, user, reply.diags.front(), integrated);
    }
    // The password has served its purpose.
    for (auto& [key, value] : req.attributes)
        if (key == "PWD") std::fill(value.begin(), value.end(), '\0');
    if (ok) {
        try {
            session = std::make_unique<Engine::Session>(ctx.instanceDir, accepted.config, accepted.spid,
                                                        accepted.login, accepted.database);
            if (!session->Ok()) {
                LogError("spid %d: cannot open database '%s': %s", accepted.spid, accepted.database.c_str(),
                         session->OpenError().c_str());
                ok = false;
            }
        } catch (const std::exception& e) {
            LogError("spid %d: cannot open a session on '%s': %s", accepted.spid, accepted.database.c_str(),
                     e.what());
            ok = false;
        }
        if (!ok)
            reply.diags.push_back(MakeDiag("42000", 4060, 11,
                                           "Cannot open database requested in login '" + accepted.database +
                                               "'. Login fails."));
    }
    if (ok) {
        reply.ok = true;
        reply.spid = accepted.spid;
        reply.serverName = Catalog::ServerName(accepted.config);
        reply.dbmsName = "Microsoft SQL Server";
        reply.dbmsVersion = Catalog::DbmsVersion(accepted.config);
        reply.database = accepted.database;
        reply.user = accepted.login;
        reply.diags.push_back(
            MakeDiag("01000", 5701, 10, "Changed database context to '" + accepted.database + "'."));
        reply.diags.push_back(MakeDiag("01000", 5703, 10, "Changed language setting to us_english."));
    }
    if (!Reply(fd, MessageType::LoginReply, reply) || !ok) return;
    Trace::TraceServer& traces = Trace::TraceServer::For(ctx.instanceDir);
    session->SetClient(ClientOf(req, accepted.config, accepted.login, accepted.integrated, accepted.spid));
    if (traces.Wants(Trace::Event::Login)) {
        Trace::TraceEvent e = Trace::ClientEvent(Trace::Event::Login, session->Client());
        Catalog::DatabaseEntry entry;
        if (Catalog::FindDatabase(ctx.instanceDir, accepted.database, entry))
            e.SetInt(Trace::Col::DatabaseID, entry.dbid);
        e.SetInt(Trace::Col::Success, 1);
        traces.Raise(e);
    }
    // Logout (15) as the connection ends, however it ends.
    // Its StartTime is the login's, its EndTime the logout's.
    struct Logout {
        Trace::TraceServer& traces;
        Engine::Session& session;
        Trace::TraceTime loggedIn = Trace::Now();
        ~Logout() {
            if (!traces.Wants(Trace::Event::Logout)) return;
            Trace::TraceEvent e = Trace::ClientEvent(Trace::Event::Logout, session.Client());
            e.SetTime(Trace::Col::EndTime, Trace::Now());
            e.SetTime(Trace::Col::StartTime, loggedIn);
            traces.Raise(e);
        }
    } logout{traces, *session};
    LogInfo("spid %d: login '%s' on database '%s' over %s", accepted.spid, accepted.login.c_str(),
            accepted.database.c_str(), local ? "the Unix socket" : "TCP");
    SetReceiveTimeout(fd, 0);

    Stream stream;
    const int dropAfter = accepted.config.faultDropAfter;
    int served = 0;
    for (;;) {
        if (!Wire::RecvFrame(fd, type, payload)) {
            if (errno != 0) LogInfo("spid %d: connection ended: %s", accepted.spid, std::strerror(errno));
            break;
        }
        if (type == MessageType::Close) break;
        bool sent = false;
        bool closeAfter = false;
        if (!Dispatch(fd, type, payload, *session, stream, sent, closeAfter)) {
            LogInfo("spid %d: closing the connection after a malformed request (type %d)", accepted.spid,
                    static_cast<int>(type));
            break;
        }
        if (!sent || closeAfter) break;
        if (dropAfter > 0 && ++served >= dropAfter) {
            LogInfo("spid %d: dropping the connection after %d requests (fault.drop_after)", accepted.spid,
                    served);
            break;
        }
    }
}

}  // namespace Server
}  // namespace SqlStandin
