// The system's shipped SQL scripts keep the rules that let every runner read
// them alike: the version on the first line, GO alone on the lines that end
// batches, only keywords of the one set, spelled in capitals, and never the
// schema-version keyword, whose value differs between runners.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>

#include "CVantrelVersion.h"
#include "ScriptKeywords.h"

namespace {

const char* const kScripts[] = {SHIPPED_SCRIPTS};

TEST(ShippedScripts, EveryRunnerReadsThemAlike) {
    ASSERT_GT(std::size(kScripts), 0u);
    const std::regex keyword("%[A-Za-z_]+%");
    for (const char* path : kScripts) {
        SCOPED_TRACE(path);
        CVantrelVersion version;
        ASSERT_EQ(version.ReadFromScript(path), 1);
        EXPECT_GE(version.CompareWith(2, 3, 1005, 175), 0) << version.ToText();
        std::ifstream in(path);
        ASSERT_TRUE(in);
        std::string line;
        int number = 0, batches = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line == "GO") {
                ++batches;
                continue;
            }
            // A line that one runner would take for a batch end and another
            // not: GO with a sign after it, or GO between blanks.
            bool deployGo = line.size() >= 2 && std::toupper(static_cast<unsigned char>(line[0])) == 'G' &&
                            std::toupper(static_cast<unsigned char>(line[1])) == 'O' &&
                            (line.size() == 2 || !std::isalnum(static_cast<unsigned char>(line[2])));
            EXPECT_FALSE(deployGo) << "line " << number << ": " << line;
            size_t first = line.find_first_not_of(" \t\r"), last = line.find_last_not_of(" \t\r");
            std::string bare = first == std::string::npos ? "" : line.substr(first, last - first + 1);
            for (char& c : bare) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_NE(bare, "GO") << "line " << number;
            for (std::sregex_iterator it(line.begin(), line.end(), keyword), end; it != end; ++it) {
                std::string word = it->str();
                EXPECT_TRUE(ScriptKeywords::IsKeyword(word)) << "line " << number << ": " << word;
                std::string upper = word;
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(word, upper) << "line " << number;
                EXPECT_NE(word, ScriptKeywords::kSchemaVersion) << "line " << number;
            }
        }
        EXPECT_GT(batches, 0);
    }
}

}  // namespace
