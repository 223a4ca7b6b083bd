/*
 * Decides which keywords a script may use, checks the values a runner supplies and writes them
 * into script lines. CheckValues applies one rule per keyword, and Replace substitutes from the
 * same map. Replace checks nothing itself, so a runner must call CheckValues first and stop when
 * the returned text is not empty.
 */
#include "ScriptKeywords.h"

#include <cctype>
#include <strings.h>

namespace ScriptKeywords {

namespace {

bool IsSuffixValue(const std::string& value) {
    // An empty value passes, so the keyword can be replaced by nothing. The cast matters because
    // isalnum is undefined for negative char values.
    for (char c : value)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

bool IsVersionValue(const std::string& value) {
    std::string text = value;
    // Only one enclosing pair of quotes is taken off: '1.2' is judged as 1.2, and a pair with
    // nothing inside is refused as empty.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    return true;
}

bool IsNumberValue(const std::string& value) {
    if (value.empty() || value.size() > 19) return false;
    for (char c : value)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool IsKeyword(const std::string& keyword) {
    for (const char* k : {kDatabase, kCreateSuffix, kRepoSuffix, kSchemaVersion, kOwner, kRepoId})
        if (Same(keyword, k)) return true;
    return false;
}

bool IsIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    auto first = static_cast<unsigned char>(name[0]);
    if (!std::isalpha(first) && first != '_' && first != '@' && first != '#') return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && u != '_' && u != '@' && u != '#' && u != '$') return false;
    }
    return true;
}

std::string CheckValues(const Values& values) {
    for (const auto& [keyword, value] : values) {
        bool ok = false;
        if (Same(keyword, kDatabase) || Same(keyword, kOwner)) ok = value.empty() || IsIdentifier(value);
        else if (Same(keyword, kCreateSuffix) || Same(keyword, kRepoSuffix)) ok = IsSuffixValue(value);
        else if (Same(keyword, kSchemaVersion)) ok = IsVersionValue(value);
        else if (Same(keyword, kRepoId)) ok = IsNumberValue(value);
        else return "Unknown script keyword '" + keyword + "'";
        if (!ok) return "Invalid value '" + value + "' for script keyword " + keyword;
    }
    return "";
}

std::string Replace(const std::string& line, const Values& values) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%') {
            size_t close = line.find('%', i + 1);
            if (close != std::string::npos) {
                // The key includes both percent signs. On a miss only this "%" is copied, so the
                // next one can still open a keyword: in "50% of %CORV_OWNER%" the lookup of "% of
                // %" fails and the owner is found at the second sign.
                auto found = values.find(line.substr(i, close - i + 1));
                if (found != values.end()) {
                    if (Same(found->first, kDatabase)) {
                        for (char c : found->second) {
                            out += c;
                            // Inside brackets a single "]" would end the name, so a]b becomes
                            // a]]b.
                            if (c == ']') out += ']';
                        }
                    } else {
                        out += found->second;
                    }
                    // The loop's increment steps past the closing sign. Inserted text is not
                    // scanned again, so a "%" in a value starts no keyword.
                    i = close;
                    continue;
                }
            }
        }
        out += line[i];
    }
    return out;
}

}  // namespace ScriptKeywords
