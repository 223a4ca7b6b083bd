// The operation ids of the repository's corvtransactions.OPCODEID column
// and the object-type numbers of schema events.
#pragma once

#include <cstdint>

// Operation ids of rows that do not come from events.
constexpr uint32_t kOpInsert = 1;
constexpr uint32_t kOpUpdate = 2;
constexpr uint32_t kOpDelete = 3;
constexpr uint32_t kOpSelect = 50;
constexpr uint32_t kOpExecute = 60;

// The repository object type of a trace ObjectType code; 0xFFFF0000 for a
// code without one.
constexpr uint32_t kUnknownObjectType = 0xFFFF0000u;
uint32_t MapObjectType(uint32_t objectType);

// The name of a trace object type ("OBJECT" for one without a number, ""
// for one that has a number but no name).
const char* ObjectTypeName(uint32_t objectType);

// The operation id of an event code with its object type. Ids that add the
// mapped object type do so in unsigned 32-bit arithmetic (written as signed
// decimal). A code that is not listed is its own id.
uint32_t GetOpCodeId(uint32_t eventCode, uint32_t objectType);

// 1, 2, 3 for "INSERT", "UPDATE", "DELETE" in any case; else 0.
uint32_t LogOperationId(const char* text);
