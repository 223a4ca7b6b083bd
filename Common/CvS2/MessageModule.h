// A message table loaded from a message catalogue of ours, in the source
// form of a message table:
//
//   ; a comment line
//   MessageId=0x41000001
//   SymbolicName=...            (optional, not used)
//   Language=English
//   text, one or more lines
//   .
//
// A message's lines are kept with CR LF after each, as the message compiler
// stores them. Texts take the insertion sequences %1 to %99 (an optional
// !...! printf part is accepted and the string inserted as it stands), %n
// (a hard line break), %r, %t, %0 (end the text, no final line break), %%,
// %., %! and "% " for those characters.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CvTypes.h"

namespace CvS2 {

class MessageModule {
public:
    // The user's default language; the catalogue holds one language.
    static constexpr DWORD kDefaultLanguage = 0x400;

    MessageModule() = default;

    // Parses a catalogue text. False, with the error naming the line, for a
    // malformed catalogue; the module is then left empty.
    bool Parse(const std::string& text, std::string& error);
    // Reads and parses the file; false with the system's or the parser's
    // text in error.
    bool LoadFile(const std::string& path, std::string& error);

    bool Has(DWORD id) const { return m_messages.count(id) != 0; }
    size_t Size() const { return m_messages.size(); }

    // Formats message `id` with the insertion strings (null: inserts are
    // left as they stand). The low byte of options is the maximum line
    // width: with one, the text's own line breaks become blanks, lines are
    // broken at blanks so that none is longer (a word longer than the
    // width stands alone) and only %n breaks are kept. CvWin32Exception
    // "FormatMessageW" for an unknown id or an insert beyond the strings.
    std::u16string FormatMessageW(DWORD id, DWORD language, const std::vector<std::u16string>* strings,
                                  DWORD options) const;
    std::string FormatMessageA(DWORD id, DWORD language, const std::vector<std::string>* strings,
                               DWORD options) const;

private:
    std::map<DWORD, std::u16string> m_messages;  // text as stored, CR LF after each line
};

}  // namespace CvS2
