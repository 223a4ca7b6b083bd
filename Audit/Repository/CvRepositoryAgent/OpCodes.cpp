#include "OpCodes.h"

#include <strings.h>

namespace {

struct ObjectType {
    uint32_t code;
    uint32_t mapped;
    const char* name;
};

constexpr ObjectType kObjectTypes[] = {
    {1, 1, "INDEX"},  {2, 2, "DATABASE"},   {5, 3, "DEFAULT"}, {8, 4, "PROCEDURE"}, {9, 5, "FUNCTION"},
    {10, 6, "RULE"},  {11, 7, ""},          {12, 8, ""},       {13, 9, "TRIGGER"},  {14, 10, ""},
    {17, 11, "TABLE"}, {18, 12, "VIEW"},    {19, 13, "EXT PROC"}, {22, 14, "STATISTICS"},
};

// How an event code's operation id is made.
enum class Form { Fixed, PlusType, TempSql, Sql1805 };

struct EventCode {
    uint32_t base;  // the failed form is base + 50
    Form form;
    uint32_t id;    // the id, or the base to which the mapped type is added
};

constexpr EventCode kEventCodes[] = {
    {101, Form::Fixed, 202},     {102, Form::Fixed, 302},     {103, Form::Fixed, 402},
    {201, Form::PlusType, 200},  {202, Form::PlusType, 300},  {203, Form::PlusType, 400},
    {301, Form::Fixed, 3000},    {302, Form::Fixed, 3001},    {303, Form::Fixed, 3002},
    {304, Form::Fixed, 3003},    {305, Form::Fixed, 3004},    {306, Form::Fixed, 3005},
    {307, Form::Fixed, 3006},    {308, Form::Fixed, 3007},    {309, Form::Fixed, 3008},
    {310, Form::Fixed, 3009},    {401, Form::Fixed, 3010},    {402, Form::Fixed, 3011},
    {403, Form::Fixed, 3012},    {404, Form::Fixed, 3013},    {405, Form::Fixed, 3014},
    {501, Form::Fixed, 3015},    {502, Form::Fixed, 3016},    {601, Form::Fixed, 3017},
    {602, Form::Fixed, 3018},    {701, Form::Fixed, 2000},    {801, Form::Fixed, 2001},
    {901, Form::Fixed, 2002},    {1001, Form::Fixed, 3019},   {1101, Form::Fixed, 3020},
    {1201, Form::Fixed, 3021},   {1301, Form::Fixed, 3022},   {1302, Form::Fixed, 3023},
    {1401, Form::Fixed, 3024},   {1501, Form::PlusType, 500}, {1502, Form::PlusType, 600},
    {1503, Form::PlusType, 700}, {1504, Form::Fixed, 800},    {1505, Form::Fixed, 801},
    {1601, Form::Fixed, 3025},   {1701, Form::Fixed, 1000},   {1702, Form::Fixed, 1001},
    {1703, Form::Fixed, 1002},   {1704, Form::Fixed, 1003},   {1801, Form::Fixed, 4002},
    {1802, Form::Fixed, 5002},   {1803, Form::PlusType, 4000}, {1804, Form::TempSql, 6000},
    {1805, Form::Sql1805, 6014},
};

}  // namespace

uint32_t MapObjectType(uint32_t objectType) {
    for (const ObjectType& t : kObjectTypes)
        if (t.code == objectType) return t.mapped;
    return kUnknownObjectType;
}

const char* ObjectTypeName(uint32_t objectType) {
    for (const ObjectType& t : kObjectTypes)
        if (t.code == objectType) return t.name;
    return "OBJECT";
}

uint32_t GetOpCodeId(uint32_t eventCode, uint32_t objectType) {
    for (const EventCode& e : kEventCodes) {
        if (eventCode != e.base && eventCode != e.base + 50) continue;
        switch (e.form) {
        case Form::Fixed:
        case Form::Sql1805: return e.id;
        case Form::PlusType: return e.id + MapObjectType(objectType);
        case Form::TempSql: return objectType == 22 ? 6001 : e.id + MapObjectType(objectType);
        }
    }
    return eventCode;
}

uint32_t LogOperationId(const char* text) {
    if (!text) return 0;
    if (strcasecmp(text, "INSERT") == 0) return kOpInsert;
    if (strcasecmp(text, "UPDATE") == 0) return kOpUpdate;
    if (strcasecmp(text, "DELETE") == 0) return kOpDelete;
    return 0;
}
