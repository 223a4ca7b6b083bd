// Turns one event of the alerts trace into an alert: whether the event is
// kept, its alert type (hundreds: the alert kind users choose; last two
// digits: the variant) and the insertion strings of the alert texts.
#pragma once

#include <functional>
#include <string>

#include "Alert.h"

class TraceEvent;
namespace ODBC {
class Connection;
}

namespace CvS2 {

class AlertConfiguration;

// The name of an object type (ObjectType column), null when it has none.
const char16_t* ObjectTypeName(int objectType);
// The object type of a statement permission (Permissions of class 113), 0
// when it maps to none.
int PermissionObjectType(int64_t permissions);

class AlertGenerator {
public:
    // Looks up the name of an object id in a database; "<name not
    // available>" when it cannot.
    using NameLookup = std::function<std::u16string(const std::u16string& database, long id)>;

    AlertGenerator() = default;
    void SetServerName(const std::u16string& name) { m_serverName = name; }
    void SetServerKind(int kind) { m_serverKind = kind; }
    void SetConfiguration(AlertConfiguration* configuration) { m_configuration = configuration; }
    // The connection of the object-name look-ups (borrowed).
    void SetConnection(ODBC::Connection* connection) { m_connection = connection; }
    // For tests: a look-up of their own in place of the connection's.
    void SetNameLookup(NameLookup lookup) { m_lookup = std::move(lookup); }

    // True when the event is stored and the alert posted.
    bool TranslateEvent(const TraceEvent& event, Alert& alert);

    // The name of an object in a database through the connection.
    static std::u16string LookUpObjectName(ODBC::Connection& connection, const std::u16string& database, long id);

private:
    std::u16string ObjectName(const TraceEvent& event, const std::u16string& database, int objectType);

    std::u16string m_serverName;
    int m_serverKind = 1;
    AlertConfiguration* m_configuration = nullptr;
    ODBC::Connection* m_connection = nullptr;
    NameLookup m_lookup;
};

// The object name of a CREATE TABLE, PROCEDURE, PROC or INDEX statement;
// empty for any other text.
std::u16string NameFromCreateText(const std::u16string& text);

}  // namespace CvS2
