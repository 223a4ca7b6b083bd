// The keywords of the system's SQL scripts: one set for every runner of a
// script (the deployment library's upgrade runner, the repository
// maintenance library's runner and the console's), so that a script means
// the same whoever runs it. A runner gives the values it knows as a map
// from keyword to value; CheckValues refuses a value that could change what
// the SQL does, and Replace puts the values into a line.
//
// How the scripts are written, so that every runner agrees:
// - the first line declares the version: "-- CORV_SCHEMA_VERSION = 'a.b.c.d.e'";
// - a batch ends with a line holding "GO" alone, in capitals;
// - keywords are spelled in capitals (the console matches them with case);
// - %DATABASE% is written inside brackets, [%DATABASE%];
// - the schema version is written out, never as %CORV_SCHEMA_VERSION%,
//   whose value differs between runners (see Audit/Scripts/KEYWORDS.md).
#pragma once

#include <map>
#include <string>

namespace ScriptKeywords {

// The database a script works on: a SQL Server regular identifier.
inline constexpr char kDatabase[] = "%DATABASE%";
// An underscore and the suffix of the tables a script creates.
inline constexpr char kCreateSuffix[] = "%CORV_CREATE_SUFFIX%";
// An underscore and the suffix of a repository's tables.
inline constexpr char kRepoSuffix[] = "%CORV_REPO_SUFFIX%";
// The schema version: digits and points, in single quotes or not.
inline constexpr char kSchemaVersion[] = "%CORV_SCHEMA_VERSION%";
// The owner of the objects a script creates: an identifier.
inline constexpr char kOwner[] = "%CORV_OWNER%";
// A repository's id: a decimal number.
inline constexpr char kRepoId[] = "%CORV_REPO_ID%";

// Keywords compare without regard to ASCII case.
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// Keyword (with its percent signs) → value.
using Values = std::map<std::string, std::string, NoCaseLess>;

// True for a keyword of the set above.
bool IsKeyword(const std::string& keyword);
// A SQL Server regular identifier: a letter, "_", "@" or "#", then
// letters, digits, "_", "@", "#" or "$"; at most 128 characters.
bool IsIdentifier(const std::string& name);
// Empty when every value keeps its keyword's rule, else the reason, naming
// the keyword and the value. A keyword outside the set is refused too.
std::string CheckValues(const Values& values);
// The line with every keyword of `values` replaced wherever a "%" starts
// it, in any letter case; any other "%" is copied unchanged. A database
// name has each "]" doubled, as inside brackets.
std::string Replace(const std::string& line, const Values& values);

}  // namespace ScriptKeywords
