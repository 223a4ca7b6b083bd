#include "Connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <odbcinst.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "Machine.h"

namespace SqlStandin {
namespace Driver {

namespace {

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool IsYes(const std::string& v) {
    std::string u = Upper(Trim(v));
    return u == "YES" || u == "TRUE" || u == "SSPI" || u == "1";
}

// Wipes a text that may hold a password.
void Wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

// Keywords of the real driver that change nothing here.
bool IsKnownKeyword(const std::string& key) {
    static const char* const known[] = {"SERVER", "DATABASE", "UID", "PWD", "APP", "WSID", "TRUSTED_CONNECTION",
                                        "DRIVER", "DSN", "LANGUAGE", "ADDRESS", "ADDR", "NETWORK", "NET",
                                        "QUOTEDID", "ANSINPW", "REGIONAL", "AUTOTRANSLATE", "USEPROCFORPREPARE",
                                        "FALLBACK", "DESCRIPTION", "FILEDSN", "SAVEFILE", "ENCRYPT",
                                        "ATTACHDBFILENAME", "QUERYLOG_ON", "STATSLOG_ON"};
    for (const char* k : known)
        if (key == k) return true;
    return false;
}

void AddNetworkError(DiagArea& diag) {
    DiagRecord r;
    r.state = "08001";
    r.native = 17;
    r.message = std::string(kDriverPrefix) + "[DBNETLIB]SQL Server does not exist or access denied.";
    diag.records.push_back(r);
}

struct Endpoint {
    std::string socketPath;
    int port = 0;
};

bool ReadInstanceFile(const std::string& path, Endpoint& ep) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "socket=") == 0) ep.socketPath = line.substr(7);
        else if (line.compare(0, 5, "port=") == 0) ep.port = std::atoi(line.c_str() + 5);
    }
    return !ep.socketPath.empty() || ep.port > 0;
}

bool IsLocalHost(const std::string& host) {
    std::string u = Upper(host);
    if (u.empty() || u == "(LOCAL)" || u == "." || u == "127.0.0.1" || u == "LOCALHOST") return true;
    return Platform::Machine::IsLocal(host.c_str());
}

// SERVER as SQL Server clients write it: "host,port" (TCP, loopback only
// here), "tcp:host[,port]", or "[machine][\instance]" found through the
// machine's instance file.
bool Resolve(const std::string& serverText, Endpoint& ep) {
    std::string server = Trim(serverText);
    bool tcp = false;
    std::string u = Upper(server);
    if (u.compare(0, 4, "TCP:") == 0) {
        tcp = true;
        server = server.substr(4);
    } else if (u.compare(0, 3, "NP:") == 0 || u.compare(0, 4, "LPC:") == 0) {
        server = server.substr(server.find(':') + 1);
    }
    size_t comma = server.find(',');
    if (comma != std::string::npos) {
        std::string host = Trim(server.substr(0, comma));
        std::string port = Trim(server.substr(comma + 1));
        size_t slash = host.find('\\');
        if (slash != std::string::npos) host = host.substr(0, slash);
        if (!IsLocalHost(host)) return false;
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || p <= 0 || p > 65535) return false;
        ep.port = static_cast<int>(p);
        return true;
    }
    std::string machine = server, instance = "MSSQLSERVER";
    size_t slash = server.find('\\');
    if (slash != std::string::npos) {
        machine = server.substr(0, slash);
        instance = server.substr(slash + 1);
        if (instance.empty()) return false;
    }
    std::string m = Upper(machine);
    if (m == "(LOCAL)" || m == "." || m == "LOCALHOST" || m == "127.0.0.1") machine.clear();
    std::string root;
    if (!Platform::Machine::FindRoot(machine.c_str(), root)) return false;
    std::string file = Wire::InstanceFilePath(root, instance);
    if (file.empty() || !ReadInstanceFile(file, ep)) return false;
    if (tcp) ep.socketPath.clear();
    return true;
}

void SetTimeout(int fd, SQLUINTEGER seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Open(const Endpoint& ep, SQLUINTEGER timeout) {
    int fd;
    if (!ep.socketPath.empty()) {
        sockaddr_un addr{};
        if (ep.socketPath.size() >= sizeof addr.sun_path) return -1;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, ep.socketPath.c_str(), ep.socketPath.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        SetTimeout(fd, timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ep.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    SetTimeout(fd, timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string OsUser() {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::string();
}

// The values of a DSN in odbc.ini that the connection string did not give.
void ReadDsn(const std::string& dsn, std::map<std::string, std::string>& attributes) {
    static const char* const keys[][2] = {{"Server", "SERVER"}, {"Database", "DATABASE"},
                                          {"Language", "LANGUAGE"}, {"Trusted_Connection", "TRUSTED_CONNECTION"},
                                          {"APP", "APP"}, {"WSID", "WSID"}, {"UID", "UID"}};
    for (const auto& k : keys) {
        if (attributes.count(k[1])) continue;
        char value[1024] = {};
        int n = SQLGetPrivateProfileString(dsn.c_str(), k[0], "", value, sizeof value, "odbc.ini");
        if (n > 0 && value[0]) attributes[k[1]] = value;
    }
}

}  // namespace

bool ParseConnectionString(const std::string& text, std::map<std::string, std::string>& out) {
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ';' || text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) {
            // A keyword without a value counts as given empty.
            std::string key = Upper(Trim(text.substr(i, text.find(';', i) - i)));
            if (!key.empty() && !out.count(key)) out[key] = std::string();
            size_t semi = text.find(';', i);
            i = semi == std::string::npos ? n : semi + 1;
            continue;
        }
        std::string key = Upper(Trim(text.substr(i, eq - i)));
        i = eq + 1;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < n && text[i] == '{') {
            ++i;
            bool closed = false;
            while (i < n) {
                if (text[i] == '}') {
                    if (i + 1 < n && text[i + 1] == '}') {
                        value.push_back('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value.push_back(text[i++]);
            }
            if (!closed) {
                Wipe(value);
                return false;
            }
            while (i < n && text[i] != ';') ++i;
        } else {
            size_t semi = text.find(';', i);
            size_t end = semi == std::string::npos ? n : semi;
            value = Trim(text.substr(i, end - i));
            i = end;
        }
        if (!key.empty() && !out.count(key)) out[key] = value;
        Wipe(value);
    }
    return true;
}

std::string CompletedConnectionString(const std::map<std::string, std::string>& attributes) {
    std::string out;
    for (const auto& [key, value] : attributes) {
        if (!out.empty()) out += ";";
        out += key + "=";
        if (value.find_first_of(";{}") != std::string::npos || (!value.empty() && (value.front() == ' ' || value.back() == ' '))) {
            out += "{";
            for (char c : value) {
                out.push_back(c);
                if (c == '}') out.push_back('}');
            }
            out += "}";
        } else {
            out += value;
        }
    }
    return out;
}

bool AddServerDiags(DiagArea& diag, const std::vector<Wire::Diag>& diags, const std::string& serverName) {
    bool error = false;
    for (const Wire::Diag& d : diags) {
        diag.AddServer(d, serverName);
        if (d.severity > 10) error = true;
    }
    return error;
}

SQLRETURN Connect(Dbc& dbc, std::map<std::string, std::string> attributes) {
    if (dbc.connected) {
        dbc.diag.Add("08002", "Connection name in use");
        return SQL_ERROR;
    }
    bool warn = false;
    for (const auto& [key, value] : attributes)
        if (!IsKnownKeyword(key)) warn = true;
    if (attributes.count("DSN") && !attributes["DSN"].empty()) {
        dbc.dsn = attributes["DSN"];
        ReadDsn(dbc.dsn, attributes);
    }
    if (!attributes.count("SERVER")) {
        if (attributes.count("ADDRESS")) attributes["SERVER"] = attributes["ADDRESS"];
        else if (attributes.count("ADDR")) attributes["SERVER"] = attributes["ADDR"];
    }
    if (!attributes.count("DATABASE") && !dbc.initialCatalog.empty()) attributes["DATABASE"] = dbc.initialCatalog;
    bool trusted = dbc.integratedSecurity ||
                   (attributes.count("TRUSTED_CONNECTION") && IsYes(attributes["TRUSTED_CONNECTION"]));

    Wire::LoginRequest request;
    for (const char* key : {"SERVER", "DATABASE", "UID", "PWD", "APP", "WSID", "LANGUAGE"})
        if (attributes.count(key)) request.attributes[key] = attributes[key];
    if (!request.attributes.count("WSID")) request.attributes["WSID"] = Platform::Machine::LocalName();
    if (trusted) {
        request.attributes["TRUSTED_CONNECTION"] = "yes";
        request.attributes.erase("UID");
        request.attributes.erase("PWD");
    }
    request.osUser = OsUser();
    dbc.server = attributes.count("SERVER") ? attributes["SERVER"] : std::string();
    dbc.uid = trusted ? std::string() : (attributes.count("UID") ? attributes["UID"] : std::string());
    if (attributes.count("PWD")) Wipe(attributes["PWD"]);

    Endpoint ep;
    if (!Resolve(dbc.server, ep)) {
        if (request.attributes.count("PWD")) Wipe(request.attributes["PWD"]);
        AddNetworkError(dbc.diag);
        return SQL_ERROR;
    }
    int fd = Open(ep, dbc.loginTimeout);
    if (fd < 0) {
        if (request.attributes.count("PWD")) Wipe(request.attributes["PWD"]);
        AddNetworkError(dbc.diag);
        return SQL_ERROR;
    }
    {
        std::lock_guard<std::mutex> hold(dbc.io);
        dbc.fd = fd;
        dbc.dead = false;
    }

    Wire::Encoder e;
    Wire::Encode(e, request);
    if (request.attributes.count("PWD")) Wipe(request.attributes["PWD"]);
    std::string payload;
    bool sent = Exchange(dbc, Wire::MessageType::Login, e.Data(), Wire::MessageType::LoginReply, payload, dbc.diag);
    explicit_bzero(e.Data().data(), e.Data().size());
    Wire::LoginReply reply;
    if (sent) {
        Wire::Decoder d(payload.data(), payload.size());
        if (!Wire::Decode(d, reply)) {
            dbc.diag.Add("08S01", "Protocol error in TDS stream");
            sent = false;
        }
    }
    if (!sent) {
        Disconnect(dbc);
        return SQL_ERROR;
    }
    if (!reply.ok) {
        AddServerDiags(dbc.diag, reply.diags, reply.serverName);
        if (reply.diags.empty()) {
            DiagRecord r;
            r.state = "28000";
            r.native = 18456;
            r.message = std::string(kServerPrefix) + "Login failed.";
            dbc.diag.records.push_back(r);
        }
        Disconnect(dbc);
        return SQL_ERROR;
    }
    SetTimeout(fd, 0);
    dbc.login = reply;
    dbc.database = reply.database;
    dbc.connected = true;
    AddServerDiags(dbc.diag, reply.diags, reply.serverName);
    if (!reply.diags.empty()) warn = true;
    if (!dbc.autocommit) {
        Wire::SetAutocommitRequest off;
        off.on = false;
        Wire::StatusReply status;
        if (!Call(dbc, Wire::MessageType::SetAutocommit, off, Wire::MessageType::StatusReply, status, dbc.diag)) {
            Disconnect(dbc);
            return SQL_ERROR;
        }
        if (AddServerDiags(dbc.diag, status.diags, reply.serverName) || !status.ok) {
            Disconnect(dbc);
            return SQL_ERROR;
        }
    }
    for (const auto& [key, value] : attributes)
        if (!IsKnownKeyword(key)) dbc.diag.Add("01S00", "Invalid connection string attribute");
    return warn ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

void Disconnect(Dbc& dbc) {
    std::lock_guard<std::mutex> hold(dbc.io);
    if (dbc.fd >= 0) {
        if (dbc.connected && !dbc.dead) Wire::SendFrame(dbc.fd, Wire::MessageType::Close, std::string());
        close(dbc.fd);
    }
    dbc.fd = -1;
    dbc.connected = false;
    dbc.dead = false;
}

bool Exchange(Dbc& dbc, Wire::MessageType request, const std::string& payload, Wire::MessageType expected,
              std::string& reply, DiagArea& diag) {
    std::lock_guard<std::mutex> hold(dbc.io);
    if (dbc.fd < 0 || dbc.dead) {
        diag.Add("08S01", "Communication link failure");
        return false;
    }
    Wire::MessageType type;
    bool sent;
    {
        std::lock_guard<std::mutex> sending(dbc.sendLock);
        sent = Wire::SendFrame(dbc.fd, request, payload);
    }
    if (!sent || !Wire::RecvFrame(dbc.fd, type, reply)) {
        bool timeout = errno == EAGAIN || errno == EWOULDBLOCK;
        dbc.dead = true;
        if (timeout) {
            diag.Add("HYT00", "Timeout expired");
        } else {
            DiagRecord r;
            r.state = "08S01";
            r.native = 11;
            r.message = std::string(kDriverPrefix) + "[DBNETLIB]General network error. Check your network documentation.";
            diag.records.push_back(r);
        }
        return false;
    }
    if (type != expected) {
        dbc.dead = true;
        diag.Add("08S01", "Protocol error in TDS stream");
        return false;
    }
    return true;
}

}  // namespace Driver
}  // namespace SqlStandin

namespace SqlStandin {
namespace Driver {

bool SendAttention(Dbc& dbc) {
    std::lock_guard<std::mutex> sending(dbc.sendLock);
    if (dbc.fd < 0 || dbc.dead) return false;
    return Wire::SendFrame(dbc.fd, Wire::MessageType::Attention, std::string());
}

}  // namespace Driver
}  // namespace SqlStandin
