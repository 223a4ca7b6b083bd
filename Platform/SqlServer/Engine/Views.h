// The shape of a view's definition as a write through the view reads it
// (Views.cpp): its tables, its columns (a table's column, or derived), its
// WHERE, and what makes it one no write can go through.
#pragma once

#include <string>
#include <vector>

#include "Tokenizer.h"

namespace SqlStandin {
namespace Engine {

struct ViewSource {
    std::vector<Token> name;  // as the view wrote it
    std::string table, alias;
    bool derived = false;  // a derived table: (SELECT ...) alias
};

struct ViewItem {
    std::string name;         // the view's column
    std::vector<Token> expr;  // its definition, as the view wrote it
    int source = -1;          // a plain column of this source
    std::string column;       // that column, as the view wrote it
};

struct ViewShape {
    std::vector<ViewSource> sources;
    std::vector<ViewItem> items;
    std::vector<Token> from, where;  // the FROM clause (its tables, joins and ON conditions) and the WHERE
    bool check = false, aggregates = false, distinct = false, top = false, unions = false;
};

// The tokens of a CREATE or ALTER VIEW text read into its shape; false
// when the text is not one the stand-in can read.
bool ReadView(const std::vector<Token>& tokens, ViewShape& out);

}  // namespace Engine
}  // namespace SqlStandin
