#include "KtIniFile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace {

std::string Trimmed(const std::string& text, size_t begin, size_t end) {
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

bool KtIniFile::Load(const std::string& localPath) {
    m_sections.clear();
    std::ifstream in(localPath, std::ios::binary);
    if (!in) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        errno = EIO;
        return false;
    }
    Parse(text);
    return true;
}

void KtIniFile::Parse(const std::string& text) {
    m_sections.clear();
    std::vector<Entry>* current = nullptr;
    std::vector<Entry> dropped;  // a later section of a name already seen
    size_t pos = 0;
    // A UTF-8 byte-order mark in front of the first line is not part of it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = Trimmed(text, pos, end);
        pos = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string name = Trimmed(line, 1, close == std::string::npos ? line.size() : close);
            current = nullptr;
            bool seen = false;
            for (auto& section : m_sections)
                if (strcasecmp(section.first.c_str(), name.c_str()) == 0) seen = true;
            if (seen) {
                current = &dropped;
            } else {
                m_sections.emplace_back(name, std::vector<Entry>());
                current = &m_sections.back().second;
            }
            continue;
        }
        if (!current) continue;
        size_t equals = line.find('=');
        std::string key = Trimmed(line, 0, equals == std::string::npos ? line.size() : equals);
        std::string value = equals == std::string::npos ? std::string() : Trimmed(line, equals + 1, line.size());
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (key.empty()) continue;
        current->emplace_back(std::move(key), std::move(value));
    }
}

const std::vector<KtIniFile::Entry>* KtIniFile::Section(const std::string& name) const {
    for (const auto& section : m_sections)
        if (strcasecmp(section.first.c_str(), name.c_str()) == 0) return &section.second;
    return nullptr;
}

std::vector<std::string> KtIniFile::KeyNames(const std::string& section) const {
    std::vector<std::string> names;
    if (const auto* entries = Section(section))
        for (const Entry& e : *entries) names.push_back(e.first);
    return names;
}
