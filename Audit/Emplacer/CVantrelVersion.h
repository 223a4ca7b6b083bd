// The five-part version of the system's components (major.minor.build.
// fourth.fifth) and where the deployment library reads and writes it: a
// file's version resource, an agent's registry key, the SchemaVersion option
// of a configuration database and the first line of a shipped SQL script.
// Every read starts from 0.0.0.0.0, so a failed read leaves zero.
#pragma once

#include <cstdint>
#include <string>

class CErrorMsg;
class CKtdbConnect;

class CVantrelVersion {
public:
    CVantrelVersion() = default;
    CVantrelVersion(uint8_t major, uint8_t minor, uint16_t build, uint16_t fourth, uint16_t fifth)
        : m_major(major), m_minor(minor), m_build(build), m_fourth(fourth), m_fifth(fifth) {}

    // "a.b.c.d.e": at most 63 characters are read; missing or non-numeric
    // parts are 0; each part keeps the low bits of its width.
    void Parse(const char* text);
    // The fixed file version of a version resource: major and minor in the
    // high word of the most significant double word, the build in its low
    // word, the fourth and fifth parts in the least significant one.
    void FromFileVersion(uint32_t mostSignificant, uint32_t leastSignificant);
    uint32_t FileVersionMS() const { return (uint32_t(m_major) << 24) | (uint32_t(m_minor) << 16) | m_build; }
    uint32_t FileVersionLS() const { return (uint32_t(m_fourth) << 16) | m_fifth; }

    // -1 when read, 0 on failure (recorded).
    int ReadFromFile(CErrorMsg& recorder, const char* path);
    // Agent kind 1 (collection) or 2 (repository): 1 when read, 0 on
    // failure (recorded).
    int ReadFromAgentRegistry(CErrorMsg& recorder, int kind, const char* machine);
    int WriteToAgentRegistry(CErrorMsg& recorder, int kind, const char* machine);
    // 1 when the script's first line declares CORV_SCHEMA_VERSION 'x', else 0.
    int ReadFromScript(const char* path);
    // 1 when the SchemaVersion option was read; "1.0..." reads as 1.0.0.0.0.
    int ReadFromSchema(int kind, CKtdbConnect& connection, const char* database);
    bool WriteToSchema(int kind, CKtdbConnect& connection, const char* database) const;

    int Compare(const CVantrelVersion& other) const;
    int CompareFirstFour(const CVantrelVersion& other) const;
    int CompareWith(uint32_t major, uint32_t minor, uint32_t build, uint32_t fourth) const;
    std::string ToText() const;

    uint8_t Major() const { return m_major; }
    uint8_t Minor() const { return m_minor; }
    uint16_t Build() const { return m_build; }
    uint16_t Fourth() const { return m_fourth; }
    uint16_t Fifth() const { return m_fifth; }

    // The agent key of a kind ("" for another kind) and the configuration
    // table of a kind (null for another kind).
    static std::string AgentKey(int kind);
    static const char* ConfigTable(int kind);

private:
    void Reset() { *this = CVantrelVersion(); }

    uint8_t m_major = 0;
    uint8_t m_minor = 0;
    uint16_t m_build = 0;
    uint16_t m_fourth = 0;
    uint16_t m_fifth = 0;
};

// The value of one option of a configuration-variables table (columns
// optionname and value) of the database; true when a row was fetched. The
// buffer receives the text cut to its size.
bool GetConfigOption(CKtdbConnect& connection, const char* database, const char* table, const char* name,
                     char* buffer, long size);
// Replaces the option's row in one transaction; true when the new row was
// inserted and committed. Nothing changes when the transaction cannot begin
// or the old rows cannot be deleted.
bool SetConfigOption(CKtdbConnect& connection, const char* database, const char* table, const char* name,
                     const char* value);
