/*
 * Splits a NAME=NUMBER list into pairs, all or nothing, and supplies the environment lookup and
 * the warning that the ApplyTimingOverrides template calls around that parse.
 */
#include "TimingOverrides.h"

#include <cerrno>
#include <cstdlib>

#include "Logger.h"
#include "StringUtil.h"

bool ParseTimingOverrides(const char* text, std::vector<std::pair<std::string, long long>>& out, std::string& bad) {
    out.clear();
    const std::string list = text ? text : "";
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        // An empty last item ends the list, so "A=1," is accepted; an empty item before a comma,
        // as in "A=1,,B=2", is refused below.
        if (item.empty() && comma == list.size()) break;
        const size_t equals = item.find('=');
        const std::string name = equals == std::string::npos ? "" : item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        char* end = nullptr;
        errno = 0;
        const long long number = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
        // The empty-value test must stand before *end, since end is still null when strtoll was
        // not called; *end refuses trailing text such as "5ms".
        if (name.empty() || value.empty() || *end != '\0' || errno == ERANGE || number < 0) {
            bad = item;
            out.clear();
            return false;
        }
        out.emplace_back(name, number);
    }
    return true;
}

const char* TimingOverridesText(const char* variable) { return std::getenv(variable); }

void WarnTimingOverride(const char* variable, const std::string& item) {
    CvWarning("The %s setting holds '%s', which is not NAME=NUMBER of a timing of this program; it is ignored.\n",
              variable, EscapeControlCharacters(item.c_str()).c_str());
}
