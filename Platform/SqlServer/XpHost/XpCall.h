// One call of an extended procedure in neutral form: the arguments the
// host passes in, and what the procedure sent back through the XpOds.h
// calls (messages, result sets, done records, return status). The engine
// turns a result into the replies SQL Server's driver would see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "XpOds.h"

namespace SqlStandin {
namespace Xp {

enum class ArgKind { Null, Int, VarChar, NVarChar, VarBinary };

struct Argument {
    ArgKind kind = ArgKind::Null;
    int32_t i = 0;
    std::string bytes;  // VarChar: narrow text; NVarChar: UTF-16LE; VarBinary: raw bytes
};

inline Argument IntArg(int32_t v) { return {ArgKind::Int, v, {}}; }
inline Argument VarCharArg(std::string s) { return {ArgKind::VarChar, 0, std::move(s)}; }
inline Argument NVarCharArg(std::string utf16le) { return {ArgKind::NVarChar, 0, std::move(utf16le)}; }
inline Argument VarBinaryArg(std::string b) { return {ArgKind::VarBinary, 0, std::move(b)}; }
inline Argument NullArg() { return {}; }

struct Message {
    int32_t number = 0;
    uint8_t severity = 0;
    uint8_t state = 0;
    bool error = false;  // SRV_MSG_ERROR
    std::string text;
    size_t resultIndex = 0;  // result sets complete before it was sent
};

struct Column {
    std::string name;
    int32_t type = 0;       // destination type of srv_describe
    int32_t maxLength = 0;  // destination length
};

struct ResultSet {
    std::vector<Column> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;  // raw bytes; nullopt for null
};

struct Done {
    uint16_t status = 0;
    int32_t count = 0;
};

struct CallResult {
    std::vector<Message> messages;
    std::vector<ResultSet> results;
    std::vector<Done> dones;
    int32_t returnStatus = 0;
};

}  // namespace Xp
}  // namespace SqlStandin

// The procedure handle: the call's arguments and what the procedure has
// sent so far. It lives on the stack of the host's call; one thread at a
// time uses it.
struct SRV_PROC {
    struct DescribedColumn {
        SqlStandin::Xp::Column column;
        void* data = nullptr;
        int length = 0;
    };
    const std::vector<SqlStandin::Xp::Argument>* args = nullptr;
    SqlStandin::Xp::CallResult* result = nullptr;
    std::vector<DescribedColumn> described;  // columns of the result being sent
    bool rowsSent = false;                   // the described result has rows in `result`
};
