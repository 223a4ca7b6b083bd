// SQL Server's diagnostics for what the engine meets below the translator:
// a batch that does not tokenize, and informational messages. SQLite's own
// errors are mapped by Session::MapError (Errors.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "Protocol.h"
#include "Tokenizer.h"

namespace SqlStandin {
namespace Engine {

// SQL Server's 550: a row written through a view WITH CHECK OPTION (or a
// view on one) that the view would not show. The check's trigger raises
// it as its text (Views.cpp).
inline constexpr char kViewCheckFailed[] =
    "The attempted insert or update failed because the target view either specifies WITH CHECK OPTION or spans a "
    "view that specifies WITH CHECK OPTION and one or more rows resulting from the operation did not qualify under "
    "the CHECK OPTION constraint.";

// An informational message (severity 10, SQLSTATE 01000).
Wire::Diag InfoMessage(int32_t native, const std::string& message);
// A FOREIGN KEY trigger's RAISE text (Constraints.cpp): true with SQL
// Server's 547 text.
bool ConflictMessage(const std::string& raised, std::string& text);
// A unique key's NULL-duplicate RAISE text (Constraints.cpp): true, and
// the message made SQLite's own for a duplicate of the key's columns.
bool NullDuplicateMessage(std::string& message);

// Ends a statement with an error: appends a failed result holding `d`
// (placed at `line`) to the reply. Returns the error's number, for @@ERROR.
int32_t AddErrorResult(Wire::Diag d, int line, Wire::BatchReply& reply);

// After an INSERT, UPDATE or DELETE that ran as results[first..]: when the
// statement's own result (the last) failed with an error that ends the
// statement and not the batch (a constraint, a NULL, a value too long),
// SQL Server's "The statement has been terminated." (3621) follows the
// error, once.
void AddStatementTerminated(Wire::BatchReply& reply, size_t first);

// The error of a batch that does not tokenize: an unclosed quotation mark
// (105), an unclosed comment (113) or a syntax error (102).
Wire::Diag TokenizeDiag(const TokenizeError& error);

}  // namespace Engine
}  // namespace SqlStandin
