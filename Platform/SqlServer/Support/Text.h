// The stand-in's text helpers, one copy for all its parts.
#pragma once

#include <cctype>
#include <string>

namespace Standin {

// ASCII lower case; T-SQL keywords, names and script words compare so.
inline std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace Standin
