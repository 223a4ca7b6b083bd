#include "AuditConfig.h"

#include <algorithm>
#include <cwctype>

#include "Logger.h"
#include "OperationFilter.h"
#include "StringUtil.h"

const char16_t* const g_anyName = u"*";

namespace {

bool IsAnyName(const std::u16string& name) { return name.size() == 1 && name[0] == u'*'; }

std::u16string Counted(const char16_t* text, size_t length) {
    return length == 0 || text == nullptr ? std::u16string() : std::u16string(text, length);
}

}  // namespace

void AuditedObjects::SetServerCollation(const MssqlCollation& collation) {
    m_serverCollation = collation;
    m_objectsSorted = false;
    m_proceduresSorted = false;
}

bool AuditedObjects::AddDatabase(uint32_t productId, int16_t mssqlId, const std::u16string& name,
                                 const MssqlCollation& collation) {
    if (m_databasesByProductId.count(productId) != 0) return false;
    if (m_databasesByMssqlId.count(mssqlId) != 0) return false;
    auto at = std::lower_bound(m_databasesByName.begin(), m_databasesByName.end(), name,
                               [this](const AuditedDatabase* d, const std::u16string& n) {
                                   return m_serverCollation.compare(d->name, n) < 0;
                               });
    if (at != m_databasesByName.end() && m_serverCollation.compare((*at)->name, name) == 0) return false;
    auto entry = std::make_unique<AuditedDatabase>(AuditedDatabase{productId, mssqlId, name, collation});
    AuditedDatabase* database = entry.get();
    m_databasesByProductId.emplace(productId, std::move(entry));
    m_databasesByMssqlId.emplace(mssqlId, database);
    m_databasesByName.insert(at, database);
    return true;
}

const AuditedDatabase* AuditedObjects::FindDatabaseByName(const std::u16string& name) const {
    auto at = std::lower_bound(m_databasesByName.begin(), m_databasesByName.end(), name,
                               [this](const AuditedDatabase* d, const std::u16string& n) {
                                   return m_serverCollation.compare(d->name, n) < 0;
                               });
    if (at == m_databasesByName.end() || m_serverCollation.compare((*at)->name, name) != 0) return nullptr;
    return *at;
}

bool AuditedObjects::AddObject(const std::u16string& database, uint32_t objectId, const std::u16string& owner,
                               const std::u16string& name, const std::u16string& operationFilter) {
    const AuditedDatabase* db = FindDatabaseByName(database);
    if (db == nullptr) return false;
    const bool select = OperationFilterHasSelect(operationFilter);
    m_objects.push_back(std::make_unique<AuditedObject>(AuditedObject{db, objectId, owner, name, select}));
    m_objectsSorted = false;
    return true;
}

bool AuditedObjects::AddProcedure(const std::u16string& database, const std::u16string& procedure, bool audited) {
    const AuditedDatabase* db = nullptr;
    if (!IsAnyName(database)) {
        db = FindDatabaseByName(database);
        if (db == nullptr) return false;
    }
    m_procedures.push_back(AuditedProcedure{db, procedure, audited});
    m_proceduresSorted = false;
    return true;
}

int AuditedObjects::CompareObjects(const AuditedObject& a, const AuditedObject& b) const {
    int c = m_serverCollation.compare(a.database->name, b.database->name);
    if (c != 0) return c;
    const MssqlCollation& collation = a.database->collation;
    c = collation.compare(a.name, b.name);
    if (c != 0) return c;
    return collation.compare(a.owner, b.owner);
}

void AuditedObjects::SortObjects() {
    std::stable_sort(m_objects.begin(), m_objects.end(),
                     [this](const std::unique_ptr<AuditedObject>& a, const std::unique_ptr<AuditedObject>& b) {
                         return CompareObjects(*a, *b) < 0;
                     });
    m_objectsSorted = true;
    for (size_t i = 0; i < m_objects.size();) {
        size_t j = i + 1;
        while (j < m_objects.size() && m_objects[j]->database == m_objects[i]->database &&
               CompareObjects(*m_objects[i], *m_objects[j]) == 0)
            ++j;
        if (j - i > 1)
            CvDebug(u"Duplicate records were found for the object named [%ls].[%ls].[%ls]\n",
                    m_objects[i]->database->name.c_str(), m_objects[i]->owner.c_str(), m_objects[i]->name.c_str());
        i = j;
    }
}

const AuditedObject* AuditedObjects::FindObject(const std::u16string& database, const std::u16string& owner,
                                                const std::u16string& object) {
    if (!m_objectsSorted) SortObjects();
    // Three-way comparison of an entry with the key; the owner only counts
    // when the key has one.
    auto compare = [&](const AuditedObject& entry) {
        int c = m_serverCollation.compare(entry.database->name, database);
        if (c != 0) return c;
        const MssqlCollation& collation = entry.database->collation;
        c = collation.compare(entry.name, object);
        if (c != 0 || owner.empty()) return c;
        return collation.compare(entry.owner, owner);
    };
    auto first = std::partition_point(m_objects.begin(), m_objects.end(),
                                      [&](const std::unique_ptr<AuditedObject>& e) { return compare(*e) < 0; });
    if (first == m_objects.end() || compare(**first) != 0) return nullptr;
    return first->get();
}

bool AuditedObjects::IsObjectAudited(int kind, const char16_t* database, size_t databaseLength, const char16_t* owner,
                                     size_t ownerLength, const char16_t* object, size_t objectLength,
                                     uint32_t* productDatabaseId, uint32_t* objectId) {
    const AuditedObject* found =
        FindObject(Counted(database, databaseLength), Counted(owner, ownerLength), Counted(object, objectLength));
    if (found == nullptr) return false;
    if (kind == kAuditKindSelect && !found->selectAudited) return false;
    *productDatabaseId = found->database->productId;
    *objectId = found->objectId;
    return true;
}

int AuditedObjects::CompareProcedures(const AuditedProcedure& a, const AuditedProcedure& b) const {
    if (a.database == nullptr || b.database == nullptr) {
        if (a.database != nullptr) return 1;
        if (b.database != nullptr) return -1;
        return m_serverCollation.compare(a.name, b.name);
    }
    int c = m_serverCollation.compare(a.database->name, b.database->name);
    if (c != 0) return c;
    return a.database->collation.compare(a.name, b.name);
}

void AuditedObjects::SortProcedures() {
    std::stable_sort(m_procedures.begin(), m_procedures.end(),
                     [this](const AuditedProcedure& a, const AuditedProcedure& b) {
                         return CompareProcedures(a, b) < 0;
                     });
    m_proceduresSorted = true;
}

const AuditedProcedure* AuditedObjects::FindProcedure(const std::u16string* database, const std::u16string& procedure) {
    if (!m_proceduresSorted) SortProcedures();
    auto compare = [&](const AuditedProcedure& rule) {
        if (rule.database == nullptr) {
            if (database != nullptr) return -1;
            return m_serverCollation.compare(rule.name, procedure);
        }
        if (database == nullptr) return 1;
        int c = m_serverCollation.compare(rule.database->name, *database);
        if (c != 0) return c;
        return rule.database->collation.compare(rule.name, procedure);
    };
    auto first = std::partition_point(m_procedures.begin(), m_procedures.end(),
                                      [&](const AuditedProcedure& r) { return compare(r) < 0; });
    if (first == m_procedures.end() || compare(*first) != 0) return nullptr;
    return &*first;
}

bool AuditedObjects::IsProcedureAudited(const char16_t* database, size_t databaseLength, const char16_t* procedure,
                                        size_t procedureLength) {
    const std::u16string db = Counted(database, databaseLength);
    const std::u16string name = Counted(procedure, procedureLength);
    const std::u16string any = g_anyName;
    const AuditedProcedure* rule = FindProcedure(&db, name);
    if (rule == nullptr) rule = FindProcedure(nullptr, name);
    if (rule == nullptr) rule = FindProcedure(&db, any);
    if (rule == nullptr) rule = FindProcedure(nullptr, any);
    return rule != nullptr && rule->audited;
}

std::u16string AuditedObjects::GetDatabaseName(uint32_t productDatabaseId) const {
    auto at = m_databasesByProductId.find(productDatabaseId);
    return at == m_databasesByProductId.end() ? std::u16string() : at->second->name;
}

std::u16string AuditedObjects::GetDatabaseNameByMssqlId(int16_t dbid) const {
    auto at = m_databasesByMssqlId.find(dbid);
    return at == m_databasesByMssqlId.end() ? std::u16string() : at->second->name;
}

uint32_t AuditedObjects::GetVantrelDatabaseId(int16_t dbid) const {
    auto at = m_databasesByMssqlId.find(dbid);
    return at == m_databasesByMssqlId.end() ? 0 : at->second->productId;
}

bool AuditedObjects::GetVantrelDatabaseIdByName(const std::u16string& name, uint32_t* id) const {
    const AuditedDatabase* db = FindDatabaseByName(name);
    if (db == nullptr) return false;
    *id = db->productId;
    return true;
}

bool AuditedObjects::GetMssqlDatabaseId(const std::u16string& name, int16_t* dbid) const {
    const AuditedDatabase* db = FindDatabaseByName(name);
    if (db == nullptr) return false;
    *dbid = db->mssqlId;
    return true;
}

bool IsRegularIdentifier(const std::u16string& name) {
    if (name.empty() || !std::iswalpha(static_cast<wint_t>(name[0]))) return false;
    for (size_t i = 1; i < name.size(); ++i) {
        wint_t c = static_cast<wint_t>(name[i]);
        if (!std::iswalpha(c) && !std::iswdigit(c) && c != L'_') return false;
    }
    return true;
}

std::u16string QuoteIdentifier(const std::u16string& name, char16_t opening, char16_t closing) {
    std::u16string out(1, opening);
    for (char16_t c : name) {
        out += c;
        if (c == closing) out += c;
    }
    out += closing;
    return out;
}

std::u16string QuoteIdentifier(const std::u16string& name) {
    return IsRegularIdentifier(name) ? name : QuoteIdentifier(name, u'[', u']');
}
