// Local variables of a batch (DECLARE @name type, SELECT @name = ...) and
// the statements that work on text, ntext and image values through text
// pointers: WRITETEXT, UPDATETEXT and READTEXT. A text pointer (TEXTPTR)
// names its row by SQLite row id and its table and column by a key
// (Translator.h), so a statement checks that the pointer is one of the
// column it names. WRITETEXT and UPDATETEXT change the value of that one
// row in place: the row itself (its timestamp column with it) stays as it
// is, and a live image logs the change of the value's text pages alone.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Dates.h"
#include "EngineSql.h"
#include "Errors.h"
#include "LoggedChanges.h"
#include "Session.h"
#include "TypeMap.h"

namespace SqlStandin {
namespace Engine {
namespace {

// The offsets of a value's units: bytes of an image, characters (UTF-8
// sequences as SQLite holds them) of text and ntext; one more offset, the
// end, after the last unit.
std::vector<size_t> Units(const std::string& value, bool bytes) {
    std::vector<size_t> at;
    for (size_t i = 0; i < value.size(); ++i)
        if (bytes || (static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) at.push_back(i);
    at.push_back(value.size());
    return at;
}

// Bytes given to a text or ntext column: each byte one character.
std::string Latin1ToUtf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string HexText(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (unsigned char c : bytes) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

bool IsIntegerType(const std::string& t) {
    return t == "int" || t == "smallint" || t == "tinyint" || t == "bigint" || t == "bit";
}

}  // namespace

// ---- local variables ----

bool Session::Variable(const std::string& name, Wire::Value& value) {
    auto it = m_variables.find(name);
    if (it == m_variables.end()) return false;
    value = it->second.value;
    return true;
}

std::string Session::VariableType(const std::string& name) {
    auto it = m_variables.find(name);
    if (it == m_variables.end()) return "";
    const ColumnDef& t = it->second.type;
    return t.size ? t.typeName + "(" + std::to_string(t.size) + ")" : t.typeName;
}

void Session::RunDeclare(const Translated& st) {
    for (size_t i = 0; i < st.names.size(); ++i) m_variables[st.names[i]] = LocalVariable{st.columns[i], Wire::Value()};
}

Wire::Value Session::AsVariable(const ColumnDef& type, const Wire::Value& value, bool text) {
    Wire::Value v = value;
    if (v.kind == Wire::ValueKind::Null) return v;
    const std::string& t = type.typeName;
    if (t == "binary" || t == "varbinary") {
        if (v.kind == Wire::ValueKind::Int) {
            std::string b;
            for (int i = 7; i >= 0; --i) b += static_cast<char>(static_cast<uint64_t>(v.i) >> (8 * i));
            v.bytes = b;
        } else if (v.kind == Wire::ValueKind::Real) {
            v.bytes.clear();
        }
        v.kind = Wire::ValueKind::Blob;
        const size_t size = type.size ? type.size : 1;
        if (v.bytes.size() > size) v.bytes.resize(size);
        if (t == "binary") v.bytes.resize(size, '\0');
    } else if (IsIntegerType(t)) {
        if (v.kind == Wire::ValueKind::Real) v.i = static_cast<int64_t>(v.r);
        else if (v.kind == Wire::ValueKind::Text) v.i = std::strtoll(v.bytes.c_str(), nullptr, 10);
        v.kind = Wire::ValueKind::Int;
        v.bytes.clear();
    } else if (t == "char" || t == "varchar" || t == "nchar" || t == "nvarchar" || t == "sysname") {
        if (v.kind == Wire::ValueKind::Int) v.bytes = std::to_string(v.i);
        else if (v.kind == Wire::ValueKind::Real) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", v.r);
            v.bytes = buf;
        }
        v.kind = Wire::ValueKind::Text;
        const size_t size = type.size ? type.size : 1;
        std::vector<size_t> at = Units(v.bytes, false);
        if (at.size() - 1 > size) v.bytes.resize(at[size]);
        // A char or nchar variable holds its whole length, padded with blanks.
        else if (t == "char" || t == "nchar") v.bytes.append(size - (at.size() - 1), ' ');
    } else if ((t == "datetime" || t == "smalldatetime") && v.kind == Wire::ValueKind::Text) {
        // A date to its type's 1/300 second or minute, as a column holds it.
        std::string stored;
        if (StoredDateTime(t, v.bytes, stored, m_dateFormat, text)) v.bytes = stored;
    }
    return v;
}

bool Session::RunSelectAssign(const Translated& st, const std::vector<Wire::Param>& params, Wire::BatchReply& reply) {
    Wire::Diag err;
    auto fail = [&] { m_lastError = AddErrorResult(err, st.line, reply); };
    StmtLease stmt;
    if (!Prepare(st, params, stmt, err)) {
        fail();
        return false;
    }
    // Each row read sets the variables; after the last they hold its
    // values, and without a row they keep theirs. No result set comes back.
    int64_t rows = 0;
    int rc = SQLITE_DONE;
    while ((m_rowLimit <= 0 || rows < m_rowLimit) && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ++rows;
        for (size_t i = 0; i < st.names.size(); ++i) {
            LocalVariable& var = m_variables[st.names[i]];
            var.value = AsVariable(var.type, ColumnValue(stmt.get(), static_cast<int>(i)));
        }
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        err = MapError(sqlite3_extended_errcode(m_db), st);
        fail();
        return true;
    }
    m_rowcount = rows;
    return true;
}

// ---- text pointers ----

bool Session::TextOperandValue(const TextOperand& operand, Wire::Value& value) {
    if (operand.variable.empty()) {
        value = operand.value;
        return true;
    }
    return Variable(operand.variable, value);
}

bool Session::RunText(const Translated& st, Wire::BatchReply& reply) {
    auto fail = [&](Wire::Diag d) {
        m_lastError = AddErrorResult(std::move(d), st.line, reply);
        return true;
    };
    const char* function = st.kind == StmtKind::WriteText    ? "WriteText"
                           : st.kind == StmtKind::UpdateText ? "UpdateText"
                                                             : "ReadText";
    Wire::Value pointer, data, offset, length;
    TextOperandValue(st.textPointer, pointer);
    TextOperandValue(st.textData, data);
    TextOperandValue(st.textOffset, offset);
    TextOperandValue(st.textLength, length);
    if (pointer.kind == Wire::ValueKind::Null)
        return fail(MakeDiag(7133, "42000",
                             std::string("NULL textptr (text, ntext, or image pointer) passed to ") + function +
                                 " function."));
    uint32_t key = 0;
    int64_t rowId = 0;
    if (pointer.kind != Wire::ValueKind::Blob || !ReadTextPointer(pointer.bytes, key, rowId))
        return fail(MakeDiag(7123, "42000", "Invalid text, ntext, or image pointer value " +
                                                HexText(pointer.kind == Wire::ValueKind::Blob ? pointer.bytes : "") +
                                                "."));
    if (key != st.textKey)
        return fail(MakeDiag(7125, "42000",
                             "The text, ntext, or image pointer value conflicts with the column name specified."));
    std::vector<std::string> names;
    for (const ColumnInfo& c : Columns(st.target.schema, st.target.table)) names.push_back(c.name);
    const std::string rowIdName = RowIdName(names);
    const std::string table = QuoteIdent(st.target.schema) + "." + QuoteIdent(st.target.table);
    Wire::Value current;
    {
        StmtPtr s = PrepareRaw(m_db, "SELECT " + QuoteIdent(st.textColumn) + " FROM " + table + " WHERE " + rowIdName +
                                         " = ?1");
        if (!s) return fail(MakeDiag(50000, "HY000", sqlite3_errmsg(m_db)));
        sqlite3_bind_int64(s.get(), 1, rowId);
        int rc = sqlite3_step(s.get());
        // The row the pointer was taken from is gone, or its value is.
        if (rc != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL)
            return fail(MakeDiag(7123, "42000", "Invalid text, ntext, or image pointer value " + HexText(pointer.bytes) +
                                                    "."));
        current = ColumnValue(s.get(), 0);
    }
    const bool image = st.textType == "image";
    const std::vector<size_t> units = Units(current.bytes, image);
    const int64_t size = static_cast<int64_t>(units.size()) - 1;
    auto integer = [](const Wire::Value& v, int64_t fallback) {
        if (v.kind == Wire::ValueKind::Int) return v.i;
        if (v.kind == Wire::ValueKind::Real) return static_cast<int64_t>(v.r);
        if (v.kind == Wire::ValueKind::Text) return static_cast<int64_t>(std::strtoll(v.bytes.c_str(), nullptr, 10));
        return fallback;
    };

    if (st.kind == StmtKind::ReadText) {
        const int64_t from = integer(offset, 0);
        int64_t count = integer(length, 0);
        // A size of 0 reads 4 KB, as SQL Server's READTEXT does.
        if (count == 0) count = std::min<int64_t>(4096, std::max<int64_t>(0, size - from));
        if (from < 0 || count < 0 || from + count > size)
            return fail(MakeDiag(7124, "42000",
                                 "The offset and length specified in the READTEXT statement is greater than the actual "
                                 "data length of " + std::to_string(size) + "."));
        Wire::Result r;
        r.hasRows = true;
        Wire::Column c;
        DescribeType(st.textType, 0, 0, c);
        c.name = st.textColumn;
        c.table = st.target.table;
        r.columns.push_back(c);
        Wire::Value part;
        part.kind = current.kind;
        part.bytes = current.bytes.substr(units[static_cast<size_t>(from)],
                                          units[static_cast<size_t>(from + count)] - units[static_cast<size_t>(from)]);
        r.rows.push_back({part});
        r.rowCount = -1;
        m_rowcount = 1;
        reply.results.push_back(std::move(r));
        return true;
    }

    // The data as the column holds it.
    std::string insert;
    if (st.hasTextData && data.kind != Wire::ValueKind::Null) {
        if (data.kind == Wire::ValueKind::Int) data.bytes = std::to_string(data.i);
        insert = !image && data.kind == Wire::ValueKind::Blob ? Latin1ToUtf8(data.bytes) : data.bytes;
    }
    std::string value;
    LoggedChanges::TextChange change;
    change.statement = st.kind == StmtKind::WriteText ? "WRITETEXT" : "UPDATETEXT";
    change.column = st.textColumn;
    change.data = insert;
    change.binary = image;
    if (st.kind == StmtKind::WriteText) {
        value = insert;
    } else {
        // UPDATETEXT: NULL as the offset appends; NULL as the length deletes
        // to the end; both count bytes of an image and characters of text.
        const int64_t at = offset.kind == Wire::ValueKind::Null ? size : integer(offset, 0);
        if (at < 0 || at > size)
            return fail(MakeDiag(7116, "42000", "Offset " + std::to_string(at) +
                                                    " is not in the range of available text, ntext, or image data."));
        const int64_t remove = length.kind == Wire::ValueKind::Null ? size - at : integer(length, 0);
        if (remove < 0 || at + remove > size)
            return fail(MakeDiag(7135, "42000", "Deletion length " + std::to_string(remove) +
                                                    " is not in the range of available text, ntext, or image data."));
        value = current.bytes.substr(0, units[static_cast<size_t>(at)]) + insert +
                current.bytes.substr(units[static_cast<size_t>(at + remove)]);
        change.at = at;
        change.remove = remove;
    }
    Translated update;
    update.kind = StmtKind::Update;
    update.family = "update";
    update.line = st.line;
    update.target = st.target;
    update.sql = "UPDATE " + table + " SET " + QuoteIdent(st.textColumn) + " = ?1 WHERE " + rowIdName + " = ?2";
    update.params = {0, 1};
    Wire::Param newValue, row;
    newValue.value.kind = image ? Wire::ValueKind::Blob : Wire::ValueKind::Text;
    newValue.value.bytes = value;
    row.value.kind = Wire::ValueKind::Int;
    row.value.i = rowId;
    // The UPDATE's own row count is not WRITETEXT's: only its errors are
    // passed on.
    Wire::BatchReply own;
    const int64_t limit = m_rowLimit;
    m_rowLimit = 0;
    m_logged->ExpectText(std::move(change));
    m_stamping = false;
    bool go = RunWrite(update, {newValue, row}, own);
    m_stamping = true;
    m_logged->TakeText();
    m_rowLimit = limit;
    for (Wire::Result& r : own.results)
        if (r.error) reply.results.push_back(std::move(r));
    for (Wire::Diag& d : own.diags) reply.diags.push_back(std::move(d));
    return go;
}

}  // namespace Engine
}  // namespace SqlStandin
