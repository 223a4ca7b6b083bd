// Pages a table gives back: DROP TABLE and TRUNCATE TABLE release every
// page of the table (its data, index and text pages) in their transaction. SQL Server
// logs a release as a MODIFY_ROW in context PFS on the PFS page that
// describes the pages: the changed bytes are the pages' PFS bytes (offset
// 4 + the page's place in the PFS interval, one byte a page), set to 0.
// The pages themselves are not written: their rows stay as they were, and
// a salvage of the dropped table reads them back from there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ImageBuilder.h"

namespace SqlStandin {
namespace Image {

// SQL Server's object id of the allocation pages (PFS, GAM, SGAM, IAM) in
// their log records.
constexpr uint32_t kAllocationObjectId = 99;

// Consecutive released pages of one PFS interval, with their PFS bytes
// before the release.
struct ReleasedRun {
    uint32_t pfsPage = 0;    // the PFS page describing them
    uint32_t firstPage = 0;
    std::vector<uint8_t> before;
};

// The runs of `pages` (page number, its PFS byte), in page order; a run
// ends at a gap or at the end of a PFS interval.
std::vector<ReleasedRun> ReleasedRuns(std::vector<std::pair<uint32_t, uint8_t>> pages);

// The MODIFY_ROW body (from offset 24 of the record) that releases a run:
// the PFS page's row 0, the PFS page's LSN before the change, the offset
// of the first page's byte in the PFS row, the bytes before and after.
std::vector<uint8_t> ReleaseRecordBody(const ReleasedRun& run, const Lsn& pfsPageLsn);

// The ctext values of the syscomments rows of a procedure's, view's,
// function's or trigger's text (UTF-8): rows of up to 4,000 bytes, or with
// `unicode` as SQL Server 7.0 and 2000 keep it, UTF-16 in rows of up to
// 4,000 characters (syscomments.text is nvarchar(4000) over ctext); an
// encrypted text scrambled. False for a unicode text that is not UTF-8.
bool CommentChunks(const std::string& text, bool unicode, bool encrypted, std::vector<std::vector<uint8_t>>& out);

// The name SQL Server 2000 gives a CHECK ("CK") or DEFAULT ("DF")
// constraint written without one: the prefix, the table's name cut to 9
// characters and the column's to 5 (no column part for a table's CHECK),
// then the constraint's object id in 8 hex digits, each part after two
// underscores: "DF__orders__price__1A2B3C4D", "CK__orders__1A2B3C4D".
std::string ConstraintName(const std::string& prefix, const std::string& table, const std::string& column, uint32_t id);

// The builder's words for a constraint's text: its UTF-8 bytes in hex
// ("0x2830..."), as texthex= and defaulthex= take them.
std::string TextHex(const std::string& text);

// The builder's line of a CHECK (kind "C") or DEFAULT ("D") constraint of
// `table` whose expression syscomments keeps as `text`: an empty `name`
// leaves the name to the builder (ConstraintName), an empty `column` makes
// a CHECK the table's, an empty `in` declares it with the table's CREATE
// TABLE, else it is added in that transaction.
std::string ConstraintLine(const std::string& table, const std::string& kind, const std::string& name,
                           const std::string& column, const std::string& text, const std::string& in);

}  // namespace Image
}  // namespace SqlStandin
