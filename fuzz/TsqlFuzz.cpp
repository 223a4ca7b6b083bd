// The stand-in's T-SQL tokenizer and translator over any batch: tokenized
// (each string literal also read as a date), split into statements, each
// translated for the grammar check (no resolver) and again with a resolver
// that knows every table, as the session runs it. A translation may expand
// (a * into the columns of every table), but not without bound: a rewrite
// that copies operand text again for each operator of a chain grows
// exponentially with the batch, so the SQLite text must stay within a
// generous multiple of the batch's size.
#include <cstdint>
#include <string>
#include <vector>

#include "Dates.h"
#include "Translator.h"
#include "Views.h"

using namespace SqlStandin;
using namespace SqlStandin::Engine;

namespace {

// Every database is "main", every table exists with the same columns (an
// identity, a text, a hidden hash, a datetime and a char), and @@VERSION is
// the only system variable; every local variable is declared.
class EveryTable : public Resolver {
public:
    bool Schema(const std::string& db, std::string& schema, Wire::Diag& error) override {
        if (db == "nowhere") {
            error = MakeDiag(911, "08004", "Could not locate entry in sysdatabases for database 'nowhere'.");
            return false;
        }
        schema = db.empty() ? "main" : "temp";
        return true;
    }
    bool TableExists(const std::string&, const std::string& table) override { return table != "missing"; }
    std::vector<ColumnInfo> Columns(const std::string&, const std::string&) override {
        ColumnInfo id{"id", false, true, "int"};
        ColumnInfo name{"name", false, false, "varchar(30)"};
        ColumnInfo hash{"password", true, false, "varbinary(256)"};
        ColumnInfo born{"born", false, false, "datetime"};
        ColumnInfo code{"code", false, false, "char(4)"};
        return {id, name, hash, born, code};
    }
    bool SystemVariable(const std::string& name, Wire::Value& value) override {
        if (name != "VERSION") return false;
        value = Wire::TextValue("Microsoft SQL Server  2000 - 8.00.2039");
        return true;
    }
    std::string CurrentDatabaseName() override { return "master"; }
    // Every local variable is declared and holds a text pointer's bytes.
    bool Variable(const std::string&, Wire::Value& value) override {
        value.kind = Wire::ValueKind::Blob;
        value.bytes = MakeTextPointer(TextPointerKey("main", "t", "name"), 1);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sql(reinterpret_cast<const char*>(data), size);
    std::vector<Token> tokens;
    TokenizeError tokenizeError;
    if (!Tokenize(sql, tokens, tokenizeError)) return 0;
    if (tokens.empty() || tokens.back().kind != TokKind::End) __builtin_trap();
    for (const Token& t : tokens) {
        NearText(t);
        // A string literal read as a date, in each order SET DATEFORMAT
        // gives: a value read is the type's own text, which reads as itself
        // again whatever the order.
        if (t.kind != TokKind::String && t.kind != TokKind::NString) continue;
        for (const char* type : {"datetime", "smalldatetime"})
            for (const char* order : {"mdy", "dmy", "ymd", "ydm", "myd", "dym"}) {
                std::string stored, again;
                if (!StoredDateTime(type, t.text, stored, order)) continue;
                if (stored.size() != 23 || !StoredDateTime(type, stored, again, order) || again != stored)
                    __builtin_trap();
            }
    }
    // The batch read as a view's definition, as a write through the view
    // reads it: a shape read has its tables and columns.
    if (ViewShape shape; ReadView(tokens, shape) && (shape.sources.empty() || shape.items.empty())) __builtin_trap();
    EveryTable resolver;
    const std::vector<StatementRange> ranges = SplitBatch(tokens);
    {
        Wire::Diag error;
        CheckBatch(tokens, ranges, error);
        // Each statement's extent (an IF with its parts, a block to its
        // END) lies behind it and within the batch.
        std::vector<size_t> extent;
        if (BatchFlow(tokens, ranges, extent, error))
            for (size_t i = 0; i < ranges.size(); ++i)
                if (extent[i] <= i || extent[i] > ranges.size()) __builtin_trap();
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].begin > ranges[i].end || ranges[i].end > tokens.size()) __builtin_trap();
        Translated checked, resolved;
        Wire::Diag error;
        if (!TranslateStatement(tokens, ranges[i], i == 0, nullptr, checked, error)) continue;
        if (!TranslateStatement(tokens, ranges[i], i == 0, &resolver, resolved, error)) continue;
        const size_t bound = 1024 * size + 65536;
        if (checked.sql.size() > bound || resolved.sql.size() > bound || resolved.batchText.size() > bound)
            __builtin_trap();
    }
    return 0;
}
