// A profile (INI) file as the system's profile functions read it: sections
// "[name]" holding "key=value" lines, names looked up without regard to
// case, keys kept in the order the file gives them. Blanks around names and
// values are dropped, a value in matching double or single quotes loses
// them, lines starting with ';' are comments, a line without '=' inside a
// section is a key with an empty value, and lines before the first section
// are passed over. Of two sections of one name the first counts.
#pragma once

#include <string>
#include <utility>
#include <vector>

class KtIniFile {
public:
    using Entry = std::pair<std::string, std::string>;

    // False (errno set) when the file cannot be read; the file is then
    // empty.
    bool Load(const std::string& localPath);
    void Parse(const std::string& text);

    // The section's entries in file order; none for a missing section.
    const std::vector<Entry>* Section(const std::string& name) const;
    std::vector<std::string> KeyNames(const std::string& section) const;

private:
    std::vector<std::pair<std::string, std::vector<Entry>>> m_sections;
};
