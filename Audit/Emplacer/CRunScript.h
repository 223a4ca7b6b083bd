// The SQL script runner: reads a script line by line, drops comment lines,
// replaces the keywords and sends the text between GO lines to the server
// as one batch. One object lives for one script: Connect, SetSuffix and
// SetDatabase, OpenScript, Run, Close.
//
// Script text: a line whose first two characters are "--" is dropped; a
// line that begins with "GO" in any letter case, whose third character is
// no letter or digit, ends a batch and is not sent; every other line is
// appended with its line break. Keywords, in any letter case:
// %CORV_CREATE_SUFFIX% and %CORV_REPO_SUFFIX% (an underscore and the
// suffix), %CORV_SCHEMA_VERSION% ("2.0.0.0.0") and %DATABASE% (the database
// name, written by the scripts as [%DATABASE%]). The suffix and the database
// name are checked before anything runs: the name must be an identifier,
// the suffix letters, digits and underscores only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "CKtdbConnect.h"
#include "ScriptKeywords.h"

class CErrorMsg;

class CRunScript {
public:
    explicit CRunScript(CErrorMsg& recorder) : m_recorder(recorder) {}
    ~CRunScript() { Close(); }
    CRunScript(const CRunScript&) = delete;
    CRunScript& operator=(const CRunScript&) = delete;

    // True when connected; else records "Failed to connect to '%s', %s".
    bool Connect(const char* server, const char* database, const char* login, const char* password);
    // Both at most 127 characters (longer texts are cut).
    void SetSuffix(const char* suffix);
    void SetDatabase(const char* database);
    // A further keyword of the set in ScriptKeywords.h that this runner's
    // caller knows (the owner, a repository's id); checked with the others
    // before anything runs.
    void SetKeyword(const std::string& keyword, const std::string& value) { m_extra[keyword] = value; }
    // False for an empty path; records "Failed opening file '%s'".
    bool OpenScript(const char* path);
    // True when the whole script ran.
    bool Run();
    void Close() {
        Disconnect();
        CloseScript();
    }
    void Disconnect() { m_connection.reset(); }
    void CloseScript();

    CKtdbConnect* Connection() { return m_connection.get(); }

    // The line with its keywords replaced.
    std::string ReplaceKeywords(const std::string& line) const;
    // A line that ends a batch.
    static bool IsGoLine(const std::string& line);
    // A database name that may be put into a script: a SQL Server regular
    // identifier (a letter, "_", "@" or "#", then letters, digits, "_", "@",
    // "#" or "$"; at most 128 characters).
    static bool IsIdentifier(const std::string& name);
    // A suffix that may be put into a script: letters, digits and "_".
    static bool IsSuffix(const std::string& suffix);

    // The values this runner gives the script keywords (ScriptKeywords.h):
    // both suffixes "_" and the suffix, the schema version "2.0.0.0.0", the
    // database name, and the keywords given with SetKeyword.
    ScriptKeywords::Values KeywordValues() const;

private:
    bool ExecuteBatch(const std::string& batch);

    CErrorMsg& m_recorder;
    FILE* m_script = nullptr;
    std::unique_ptr<CKtdbConnect> m_connection;
    std::string m_suffix;
    std::string m_database;
    ScriptKeywords::Values m_extra;
};
