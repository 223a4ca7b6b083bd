// The four sections of a database's push file behind its log data: CSLI
// (logins, logouts, the alerts trace's start and stop, and the sessions
// already connected when the window began), CSSO (the audited tables and
// views with their object ids), CSET (the schema and security events of the
// window) and CSSE (the SELECT activity copied from the audit data files).
// Each exporter returns 1 when its section has been written and closed, 0
// otherwise, having logged the cause; the worker reports the section.
#pragma once

#include <cstdint>
#include <string>

#include "CvTypes.h"

class CAuditJobConfiguration;
class DB;
class ICvPushFile;
class sessFilter;

// Alert types of the event table.
constexpr int32_t kAlertLogin = 1001;
constexpr int32_t kAlertFailedLogin = 1101;
constexpr int32_t kAlertLogout = 1201;
constexpr int32_t kAlertStatement = 1601;
constexpr int32_t kAlertTraceStarted = 1701;
constexpr int32_t kAlertTraceStopped = 1702;
constexpr int32_t kAlertTraceStopped2 = 1703;
constexpr int32_t kAlertTraceStopped3 = 1704;

// Row types of the CSLI section.
constexpr uint32_t kRowLogin = 4;
constexpr uint32_t kRowLogout = 5;
constexpr uint32_t kRowTraceStart = 9;
constexpr uint32_t kRowTraceStop = 10;
constexpr uint32_t kRowOpenSession = 15;
constexpr uint32_t kRowFailedLogin = 16;

// The CSLI row type of an event's alert type; 0 for one the section does not take.
uint32_t SessionRowType(int32_t alertType);

// A window bound as the ODBC timestamp literal's text; a start before 1900
// is written "1900-01-01 01:00:00.000".
std::string WindowText(const SYSTEMTIME& time, bool isStart);

// The statements the sections send, for a configuration database and an
// audited database (both bare names; quoted here).
std::string SessionEventQuery(const std::string& start, const std::string& end);
std::string OpenSessionQuery(const std::string& start, int majorVersion);
std::string CollationQuery(const std::string& database);
// The audited tables and views of the database: the catalogue joined with
// the entries of the configuration database for this database id only.
std::string SchemaObjectQuery(const std::string& database, const std::string& configDb, uint32_t databaseId,
                              const std::string& collation);
std::string EventQuery(uint32_t databaseId, const std::string& start, const std::string& end, int repositoryFirst);

int DoSessionDataExport(ICvPushFile* pushFile, const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd,
                        DB* connection);
int DoSchemaExport(ICvPushFile* pushFile, DB* connection, const char* database, uint32_t databaseId,
                   const SYSTEMTIME& windowStart, const SYSTEMTIME& windowEnd);
int DoEventTraceExport(ICvPushFile* pushFile, uint32_t databaseId, const SYSTEMTIME& windowStart,
                       const SYSTEMTIME& windowEnd, DB* connection, int repositoryFirst);
int DoSelectExport(ICvPushFile* pushFile, uint32_t databaseId, ULONGLONG& traceCutoffKey,
                   CAuditJobConfiguration* jobConfig, sessFilter& filter, int repositoryFirst);
