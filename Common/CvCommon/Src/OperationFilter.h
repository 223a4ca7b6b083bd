// The operation filter of an audited table (corvAuditCollectTables.opfilter):
// the audited operations as the console writes them, a ";"-separated list
// of INSERT, UPDATE, DELETE and SELECT.
#pragma once

#include <string>

// True when one item of the filter is "SELECT" in any letter case. The
// server components' SELECT trace and the trace packager both decide with
// this one rule, so a table whose reads are traced is also packaged.
bool OperationFilterHasSelect(const std::u16string& opfilter);
