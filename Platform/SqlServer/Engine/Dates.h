// Dates as SQL Server 2000 reads them from text: the forms a string may
// give a datetime or smalldatetime in, and the value the type holds.
#pragma once

#include <string>

namespace SqlStandin {
namespace Engine {

// A datetime or smalldatetime (`type`) text as the type holds it
// ("YYYY-MM-DD hh:mm:ss.fff", to its 1/300 second or minute), from any text
// form SQL Server reads a date from, a numeric date's parts in the order
// SET DATEFORMAT gives (`order`: "mdy", "dmy", "ymd", "ydm", "myd" or
// "dym"); false when the text is no such value.
// `character` for character text a statement gave, which is read in the
// order even in the form the type holds (a value the stand-in holds is
// year, month and day whatever the order).
bool StoredDateTime(const std::string& type, const std::string& text, std::string& out,
                    const std::string& order = "mdy", bool character = false);

}  // namespace Engine
}  // namespace SqlStandin
