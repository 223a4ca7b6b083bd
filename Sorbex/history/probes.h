// The transactions that the live-table probes of the row history run on
// the audited server, kept per session so that the audit path passes over
// them and over nothing else: a transaction counts as a probe's only when
// its BEGIN_XACT carries both the probing connection's server process id
// and the exact name the probe generated. A user's transaction that merely
// takes a name of the same form stays in the audit trail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"

// The probe transaction name: "Corvane_" and the time in seconds since
// 1970 as eight lower-case hexadecimal digits.
std::string MakeProbeTransactionName(uint64_t secondsSince1970);

// SQL Server 7.0 and 2000 keep server process ids 1 to 50 for their own
// system processes; user connections start at 51.
constexpr uint32_t kFirstUserSpid = 51;

// The server's own housekeeping transactions ("SplitNext", "IndexDefrag",
// in any case), recognised only on one of the server's own sessions.
bool IsServerInternalTransaction(uint32_t spid, const char16_t* name);

class CProbeTransactions {
public:
    void Add(uint32_t spid, const std::string& name);
    // name: the record's transaction name (at most 64 characters).
    bool IsProbe(uint32_t spid, const char16_t* name) const;
    size_t Count() const;

private:
    struct Entry {
        uint32_t spid;
        std::string name;
    };
    mutable Mutex m_lock;
    std::vector<Entry> m_entries;  // guarded by m_lock
};
