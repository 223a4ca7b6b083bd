// INSERT, UPDATE and DELETE through a view that no INSTEAD OF trigger of
// the action takes: SQL Server resolves such a write to the one base table
// under the view, so the statement is made again, from its tokens, as the
// write of that table (and, for a view on a view, again until a table is
// reached): the view's columns in it stand for what the view makes of
// them, and an UPDATE or DELETE changes only rows the view shows (its
// WHERE joined to the statement's). Everything a write of the table does
// follows from there: its constraints, triggers, @@ROWCOUNT and, on a live
// image, the table's own log records in the statement's transaction.
//
// WITH CHECK OPTION on the view, or on a view under it, is held as a
// condition on the written rows (Translated::viewCheck): a row the view
// would not show ends the statement with 550, and nothing of it stays.
//
// Refused as SQL Server refuses them: a write through a view with
// aggregates or GROUP BY (4403), DISTINCT (4404), UNION (4426) or TOP
// (4403), a change of a derived or constant column (4406), and a change of
// columns of more than one base table or a DELETE through a view of
// several tables (4405).
#include <strings.h>

#include <set>

#include "Errors.h"
#include "Session.h"
#include "Text.h"
#include "Triggers.h"
#include "Views.h"

namespace SqlStandin {
namespace Engine {

namespace {

using Standin::Lower;

bool Named(const Token& t) { return t.kind == TokKind::Ident || t.kind == TokKind::QuotedIdent; }

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

Token Word(const char* word, int line) {
    Token t;
    t.kind = TokKind::Ident;
    t.text = word;
    t.line = line;
    return t;
}

Token Quoted(const std::string& name, int line) {
    Token t;
    t.kind = TokKind::QuotedIdent;
    t.text = name;
    t.line = line;
    return t;
}

Token Punct(TokKind kind, int line) {
    Token t;
    t.kind = kind;
    t.text = kind == TokKind::LParen ? "(" : kind == TokKind::RParen ? ")" : kind == TokKind::Comma ? "," : ".";
    t.line = line;
    return t;
}

// `inner` in parentheses at the end of `out`.
void AppendParenthesised(std::vector<Token>& out, const std::vector<Token>& inner, int line) {
    out.push_back(Punct(TokKind::LParen, line));
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(Punct(TokKind::RParen, line));
}

// The end of the object name starting at `i`: parts joined by dots, a part
// left out in "db..t".
size_t NameEnd(const std::vector<Token>& tokens, size_t i, size_t end) {
    if (i >= end || !Named(tokens[i])) return i;
    ++i;
    while (i < end && tokens[i].kind == TokKind::Dot) {
        ++i;
        if (i < end && Named(tokens[i])) ++i;
    }
    return i;
}

// The index after the parenthesis matching the one at `i`.
size_t AfterParens(const std::vector<Token>& tokens, size_t i, size_t end) {
    int depth = 0;
    for (; i < end; ++i) {
        if (tokens[i].kind == TokKind::LParen) ++depth;
        if (tokens[i].kind == TokKind::RParen && --depth == 0) return i + 1;
    }
    return end;
}

bool IsAggregate(const Token& t) {
    static const char* const kAggregates[] = {"count", "count_big", "sum", "avg", "min", "max",
                                              "stdev", "stdevp", "var", "varp", "grouping", "checksum_agg"};
    for (const char* a : kAggregates)
        if (IsWord(t, a)) return true;
    return false;
}

// Words that end a FROM clause's table, so they are no alias.
bool EndsSource(const Token& t) {
    static const char* const kWords[] = {"with", "inner", "left", "right", "full", "cross", "join", "on", "outer",
                                         "where", "group", "having", "order", "union", "option", "for", "compute"};
    for (const char* w : kWords)
        if (IsWord(t, w)) return true;
    return false;
}

// A view's shape from its syscomments text (UTF-16, or narrow as an image
// may hold it).
bool StoredView(const std::string& stored, ViewShape& shape) {
    for (const bool wide : {true, false}) {
        std::vector<Token> text;
        TokenizeError terr;
        shape = ViewShape();
        if (Tokenize(ModuleText(stored, wide), text, terr) && ReadView(text, shape)) return true;
    }
    return false;
}

// The source a qualifier names (its alias, or the table's name when it
// has none), -1 when none.
int SourceNamed(const ViewShape& shape, const std::string& qualifier) {
    for (size_t s = 0; s < shape.sources.size(); ++s) {
        const ViewSource& src = shape.sources[s];
        if (src.alias.empty() ? SameName(src.table, qualifier) : SameName(src.alias, qualifier))
            return static_cast<int>(s);
    }
    return -1;
}

// `tokens` with every column qualified by source `source` (a.col,
// dbo.t.col) left bare: the write's statement names the table alone.
std::vector<Token> Unqualified(const std::vector<Token>& tokens, const ViewShape& shape, int source) {
    std::vector<Token> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (Named(tokens[i]) && (i == 0 || tokens[i - 1].kind != TokKind::Dot)) {
            const size_t n = NameEnd(tokens, i, tokens.size());
            if (n - i >= 3 && Named(tokens[n - 1]) && Named(tokens[n - 3]) &&
                SourceNamed(shape, tokens[n - 3].text) == source) {
                out.push_back(tokens[n - 1]);
                i = n - 1;
                continue;
            }
        }
        out.push_back(tokens[i]);
    }
    return out;
}

std::string ItemName(const ViewItem& item) {
    if (!item.name.empty()) return item.name;
    return item.expr.empty() ? std::string() : item.expr.back().text;
}

}  // namespace

bool ReadView(const std::vector<Token>& tokens, ViewShape& out) {
    size_t end = tokens.size();
    while (end > 0 && tokens[end - 1].kind == TokKind::End) --end;
    while (end > 0 && tokens[end - 1].kind == TokKind::Semicolon) --end;
    size_t i = 0;
    if (i + 1 >= end || !(IsWord(tokens[i], "create") || IsWord(tokens[i], "alter")) || !IsWord(tokens[i + 1], "view"))
        return false;
    i = NameEnd(tokens, i + 2, end);
    std::vector<std::string> names;
    if (i < end && tokens[i].kind == TokKind::LParen) {
        const size_t close = AfterParens(tokens, i, end);
        for (size_t k = i + 1; k + 1 < close; ++k)
            if (Named(tokens[k])) names.push_back(tokens[k].text);
        i = close;
    }
    while (i < end && !IsWord(tokens[i], "as")) ++i;
    if (i >= end) return false;
    ++i;
    if (end >= 3 && IsWord(tokens[end - 3], "with") && IsWord(tokens[end - 2], "check") &&
        IsWord(tokens[end - 1], "option")) {
        out.check = true;
        end -= 3;
    }
    while (i < end && tokens[i].kind == TokKind::LParen && AfterParens(tokens, i, end) == end) {
        ++i;
        --end;
    }
    if (i >= end || !IsWord(tokens[i], "select")) return false;
    ++i;
    if (i < end && IsWord(tokens[i], "all")) ++i;
    if (i < end && IsWord(tokens[i], "distinct")) {
        out.distinct = true;
        ++i;
    }
    if (i < end && IsWord(tokens[i], "top")) {
        out.top = true;
        ++i;
        i = i < end && tokens[i].kind == TokKind::LParen ? AfterParens(tokens, i, end) : i + 1;
        if (i < end && IsWord(tokens[i], "percent")) ++i;
        if (i + 1 < end && IsWord(tokens[i], "with") && IsWord(tokens[i + 1], "ties")) i += 2;
    }
    // The clauses at the select's own level.
    enum class Part { Items, From, Where, Rest } part = Part::Items;
    std::vector<std::vector<Token>> items(1), sources(1);
    int depth = 0;
    for (; i < end; ++i) {
        const Token& t = tokens[i];
        if (t.kind == TokKind::LParen) ++depth;
        if (t.kind == TokKind::RParen) --depth;
        if (depth == 0 && t.kind == TokKind::Ident) {
            if (IsWord(t, "union")) out.unions = true;
            if (IsWord(t, "group") || IsWord(t, "having") || IsWord(t, "compute"))
                out.aggregates = true;
            if (part == Part::Items && IsWord(t, "from")) {
                part = Part::From;
                continue;
            }
            if ((part == Part::Items || part == Part::From) && IsWord(t, "where")) {
                part = Part::Where;
                continue;
            }
            if (IsWord(t, "group") || IsWord(t, "having") || IsWord(t, "order") || IsWord(t, "union") ||
                IsWord(t, "option") || IsWord(t, "compute") || (part != Part::From && IsWord(t, "for"))) {
                part = Part::Rest;
                continue;
            }
        }
        if (part == Part::Items) {
            if (depth == 0 && t.kind == TokKind::Comma) items.emplace_back();
            else items.back().push_back(t);
            if (IsAggregate(t) && i + 1 < end && tokens[i + 1].kind == TokKind::LParen) out.aggregates = true;
        } else if (part == Part::From) {
            out.from.push_back(t);
            // Tables part at a comma or a JOIN; a join's ON condition is
            // left out.
            if (depth == 0 && (t.kind == TokKind::Comma || IsWord(t, "join"))) {
                sources.emplace_back();
                continue;
            }
            sources.back().push_back(t);
        } else if (part == Part::Where) {
            out.where.push_back(t);
        }
    }
    for (const std::vector<Token>& s : sources) {
        ViewSource src;
        size_t k = 0;
        if (s.empty()) return false;
        if (s[0].kind == TokKind::LParen) {
            src.derived = true;
            k = AfterParens(s, 0, s.size());
        } else {
            // A join's words before its table (INNER, LEFT OUTER, ...)
            // belong to the table before: they end it, and are left out.
            const size_t n = NameEnd(s, 0, s.size());
            if (n == 0) return false;
            src.name.assign(s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
            src.table = s[n - 1].text;
            k = n;
        }
        if (k < s.size() && IsWord(s[k], "as")) ++k;
        if (k < s.size() && Named(s[k]) && !(s[k].kind == TokKind::Ident && EndsSource(s[k]))) src.alias = s[k].text;
        out.sources.push_back(std::move(src));
    }
    if (out.sources.empty()) return false;
    for (std::vector<Token>& t : items) {
        if (t.empty()) return false;
        ViewItem item;
        const size_t n = t.size();
        if (n >= 3 && Named(t[n - 1]) && IsWord(t[n - 2], "as")) {
            item.name = t[n - 1].text;
            item.expr.assign(t.begin(), t.end() - 2);
        } else if (n >= 3 && Named(t[0]) && t[1].kind == TokKind::Op && t[1].text == "=") {
            item.name = t[0].text;
            item.expr.assign(t.begin() + 2, t.end());
        } else if (n >= 2 && Named(t[n - 1]) && t[n - 2].kind != TokKind::Dot && t[n - 2].kind != TokKind::Op &&
                   !IsWord(t[n - 1], "end") && !(t[n - 1].kind == TokKind::Ident && IsWord(t[n - 2], "collate"))) {
            item.name = t[n - 1].text;
            item.expr.assign(t.begin(), t.end() - 1);
        } else {
            item.expr = t;
        }
        out.items.push_back(std::move(item));
    }
    // The view's own column names, when it lists them, name its columns
    // in order.
    if (!names.empty())
        for (size_t k = 0; k < names.size() && k < out.items.size(); ++k) out.items[k].name = names[k];
    return true;
}

bool Session::ViewWrite(const std::vector<Token>& given, const StatementRange& range, bool first, Translated& st,
                        Wire::Diag& error) {
    if (st.kind != StmtKind::Insert && st.kind != StmtKind::Update && st.kind != StmtKind::Delete) return true;
    std::vector<Token> tokens(given.begin() + static_cast<ptrdiff_t>(range.begin),
                              given.begin() + static_cast<ptrdiff_t>(range.end));
    // The condition WITH CHECK OPTION holds the written rows to, in the
    // terms of the statement's target at each step; `checked` once a view
    // with the option is passed (the views under it are held too).
    std::vector<Token> check;
    bool checked = false;
    // The check's rows when a join is the last view: its FROM clause and
    // the written table's name in it.
    std::vector<Token> checkFrom;
    Token checkRows;
    bool rewritten = false;
    bool onTable = false;  // the write reached a table
    const int line = st.line;
    auto refuse = [&](int32_t native, const std::string& message, const char* sqlState = "42000") {
        error = MakeDiag(native, sqlState, message, line);
        return false;
    };
    for (int level = 0;; ++level) {
        const TableRef& t = st.target;
        if (t.schema.empty() || t.schema == "temp" || t.globalTemp) break;
        int32_t viewId = 0;
        {
            StmtLease s;
            if (!PrepareReusable("SELECT id FROM " + QuoteIdent(t.schema) +
                                     ".sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype = 'V '",
                                 s))
                break;
            BindText(s.get(), 1, t.table);
            if (sqlite3_step(s.get()) != SQLITE_ROW) {
                onTable = true;
                break;
            }
            viewId = sqlite3_column_int(s.get(), 0);
        }
        // A view that an INSTEAD OF trigger of the action takes keeps the
        // write: the trigger runs in its place.
        if (TriggerPlan probe; InsteadOfTrigger(st, probe)) break;
        if (level >= 32)
            return refuse(217, "Maximum stored procedure, function, trigger, or view nesting level exceeded (limit 32).");
        ViewShape shape;
        if (!StoredView(StoredModuleText(t.schema, viewId), shape)) break;
        const std::string name = t.written.empty() ? t.table : t.written;
        if (shape.aggregates || shape.top)
            return refuse(4403, "View or function '" + name + "' is not updatable because it contains aggregates.");
        if (shape.distinct)
            return refuse(4404, "View or function '" + name +
                                    "' is not updatable because the definition contains the DISTINCT clause.");
        if (shape.unions)
            return refuse(4426, "View '" + name + "' is not updatable because the definition contains a UNION operator.");
        const std::string multiple =
            "View or function '" + name + "' is not updatable because the modification affects multiple base tables.";
        const std::string derived =
            "Update or insert of view or function '" + name + "' failed because it contains a derived or constant field.";
        // Each table's columns, read once (none for a derived table).
        std::vector<std::vector<ColumnInfo>> sourceColumns(shape.sources.size());
        for (size_t s = 0; s < shape.sources.size(); ++s)
            if (!shape.sources[s].derived) sourceColumns[s] = Columns(t.schema, shape.sources[s].table);
        // Each column of the view: a plain column of a source, or derived.
        for (ViewItem& item : shape.items) {
            const std::vector<Token>& e = item.expr;
            const size_t n = NameEnd(e, 0, e.size());
            if (e.empty() || n != e.size()) continue;
            if (e.size() == 1) {
                if (shape.sources.size() == 1) item.source = 0;
                else
                    for (size_t s = 0; s < shape.sources.size() && item.source < 0; ++s)
                        for (const ColumnInfo& c : sourceColumns[s])
                            if (SameName(c.name, e[0].text)) item.source = static_cast<int>(s);
            } else if (e.size() >= 3 && Named(e[e.size() - 3])) {
                item.source = SourceNamed(shape, e[e.size() - 3].text);
            }
            if (item.source >= 0) item.column = e.back().text;
        }
        // "*" and "alias.*": every column of the source.
        std::vector<ViewItem> items;
        for (ViewItem& viewItem : shape.items) {
            const std::vector<Token>& e = viewItem.expr;
            const bool star = e.size() == 1 && e[0].kind == TokKind::Op && e[0].text == "*";
            const bool qualifiedStar = e.size() >= 3 && e.back().kind == TokKind::Op && e.back().text == "*" &&
                                       e[e.size() - 2].kind == TokKind::Dot;
            if (!star && !qualifiedStar) {
                items.push_back(std::move(viewItem));
                continue;
            }
            for (size_t s = 0; s < shape.sources.size(); ++s) {
                if (qualifiedStar && SourceNamed(shape, e[e.size() - 3].text) != static_cast<int>(s)) continue;
                for (const ColumnInfo& c : sourceColumns[s]) {
                    if (c.hidden) continue;
                    ViewItem item;
                    item.name = c.name;
                    item.expr.push_back(Quoted(c.name, line));
                    item.source = static_cast<int>(s);
                    item.column = c.name;
                    items.push_back(std::move(item));
                }
            }
        }
        shape.items = std::move(items);
        auto itemOf = [&](const std::string& column) -> const ViewItem* {
            for (const ViewItem& item : shape.items)
                if (SameName(ItemName(item), column)) return &item;
            return nullptr;
        };
        // The one source the write changes: that of every column it names;
        // a DELETE changes a view's only table.
        int source = shape.sources.size() == 1 ? 0 : -1;
        auto touch = [&](const ViewItem* item) {
            if (!item || item->source < 0) return true;
            if (source >= 0 && item->source != source) return false;
            source = item->source;
            return true;
        };
        if (st.kind == StmtKind::Delete && shape.sources.size() > 1) return refuse(4405, multiple);
        // The view's columns in an expression of the statement: a plain
        // column is the table's, a derived one its definition.
        const std::string viewName = t.table;
        // A column of the view's tables that the view does not show is no
        // column of the statement (207), as SQL Server binds the statement
        // to the view alone: `unknown` names the first one met.
        std::set<std::string> hidden;
        for (const std::vector<ColumnInfo>& columns : sourceColumns)
            for (const ColumnInfo& c : columns) hidden.insert(Lower(c.name));
        for (const ViewItem& item : shape.items) hidden.erase(Lower(ItemName(item)));
        std::string unknown;
        // `qualified`: in the view's own FROM clause, as the view wrote them.
        auto substitute = [&](const std::vector<Token>& expr, bool qualified) {
            std::vector<Token> out;
            for (size_t i = 0; i < expr.size(); ++i) {
                const Token& tok = expr[i];
                if (tok.kind == TokKind::LParen && i + 1 < expr.size() && IsWord(expr[i + 1], "select")) {
                    const size_t close = AfterParens(expr, i, expr.size());
                    out.insert(out.end(), expr.begin() + static_cast<ptrdiff_t>(i),
                               expr.begin() + static_cast<ptrdiff_t>(close));
                    i = close - 1;
                    continue;
                }
                if (Named(tok) && (i == 0 || expr[i - 1].kind != TokKind::Dot)) {
                    const size_t n = NameEnd(expr, i, expr.size());
                    std::string column;
                    if (n - i == 1 && (n >= expr.size() || expr[n].kind != TokKind::LParen)) column = tok.text;
                    if (n - i == 3 && SameName(tok.text, viewName)) column = expr[n - 1].text;
                    if (const ViewItem* item = column.empty() ? nullptr : itemOf(column)) {
                        if (qualified) {
                            AppendParenthesised(out, item->expr, tok.line);
                        } else if (item->source >= 0) {
                            out.push_back(Quoted(item->column, tok.line));
                        } else {
                            AppendParenthesised(out, Unqualified(item->expr, shape, source < 0 ? 0 : source), tok.line);
                        }
                        i = n - 1;
                        continue;
                    }
                    if (n - i == 1 && !column.empty() && unknown.empty() && hidden.count(Lower(column))) unknown = column;
                }
                out.push_back(tok);
            }
            return out;
        };
        // The statement's parts: its verb and target, a column list or SET
        // list, and the rest.
        std::vector<Token> out;
        size_t i = 0;
        const size_t end = tokens.size();
        if (end == 0) break;
        std::vector<Token> statementWhere;
        bool hasWhere = false, positioned = false;
        std::vector<std::pair<std::vector<Token>, std::vector<Token>>> sets;  // UPDATE: column, value
        std::vector<Token> insertColumns, tail, hints;
        bool listed = false;
        out.push_back(tokens[i++]);
        if (st.kind == StmtKind::Insert || st.kind == StmtKind::Delete) {
            if (i < end && (IsWord(tokens[i], "into") || IsWord(tokens[i], "from"))) ++i;
        }
        const size_t nameEnd = NameEnd(tokens, i, end);
        i = nameEnd;
        if (st.kind == StmtKind::Insert) {
            if (i < end && tokens[i].kind == TokKind::LParen && !(i + 1 < end && IsWord(tokens[i + 1], "select"))) {
                listed = true;
                const size_t close = AfterParens(tokens, i, end);
                for (size_t k = i + 1; k + 1 < close; ++k)
                    if (Named(tokens[k])) insertColumns.push_back(tokens[k]);
                i = close;
            }
            tail.assign(tokens.begin() + static_cast<ptrdiff_t>(i), tokens.end());
        } else {
            // Hints stay with the table.
            while (i < end && !IsWord(tokens[i], "set") && !IsWord(tokens[i], "where")) hints.push_back(tokens[i++]);
            if (st.kind == StmtKind::Update && i < end && IsWord(tokens[i], "set")) {
                ++i;
                int depth = 0;
                std::vector<Token> item;
                auto flush = [&]() {
                    size_t eq = 0;
                    while (eq < item.size() && !(item[eq].kind == TokKind::Op && item[eq].text == "=")) ++eq;
                    sets.emplace_back(std::vector<Token>(item.begin(), item.begin() + static_cast<ptrdiff_t>(eq)),
                                      std::vector<Token>(item.begin() + static_cast<ptrdiff_t>(std::min(eq + 1, item.size())),
                                                         item.end()));
                    item.clear();
                };
                for (; i < end; ++i) {
                    if (tokens[i].kind == TokKind::LParen) ++depth;
                    if (tokens[i].kind == TokKind::RParen) --depth;
                    if (depth == 0 && IsWord(tokens[i], "where")) break;
                    if (depth == 0 && tokens[i].kind == TokKind::Comma) flush();
                    else item.push_back(tokens[i]);
                }
                flush();
            }
            if (i < end && IsWord(tokens[i], "where")) {
                hasWhere = true;
                positioned = i + 2 < end && IsWord(tokens[i + 1], "current") && IsWord(tokens[i + 2], "of");
                statementWhere.assign(tokens.begin() + static_cast<ptrdiff_t>(i + 1), tokens.end());
            }
        }
        // The columns the write names, and the source they are of.
        std::vector<const ViewItem*> written;
        if (st.kind == StmtKind::Insert) {
            if (listed) {
                for (const Token& c : insertColumns) written.push_back(itemOf(c.text));
            } else if (!(!tail.empty() && IsWord(tail[0], "default"))) {
                for (const ViewItem& item : shape.items) written.push_back(&item);
            }
        } else if (st.kind == StmtKind::Update) {
            for (const auto& [column, value] : sets) written.push_back(column.empty() ? nullptr : itemOf(column.back().text));
        }
        const std::string invalid = "Invalid column name '";
        if (st.kind == StmtKind::Insert && listed)
            for (const Token& c : insertColumns)
                if (!itemOf(c.text)) return refuse(207, invalid + c.text + "'.", "42S22");
        for (size_t k = 0; k < sets.size(); ++k)
            if (!written[k] && !sets[k].first.empty())
                return refuse(207, invalid + sets[k].first.back().text + "'.", "42S22");
        for (const ViewItem* item : written)
            if (!touch(item)) return refuse(4405, multiple);
        for (const ViewItem* item : written)
            if (item && item->source < 0) return refuse(4406, derived);
        if (source < 0) source = 0;
        if (shape.sources[static_cast<size_t>(source)].derived) return refuse(4406, derived);
        const ViewSource& base = shape.sources[static_cast<size_t>(source)];
        // A write of one table of a join changes the rows of it the join
        // shows, picked by their row ids in the view's own FROM clause. The
        // stand-in takes it only onto a table, not a view under the join.
        const bool join = shape.sources.size() > 1;
        if (join) {
            StmtLease s;
            if (!PrepareReusable("SELECT 1 FROM " + QuoteIdent(t.schema) +
                                     ".sysobjects WHERE name = ?1 COLLATE NOCASE AND xtype = 'U '",
                                 s))
                return refuse(4405, multiple);
            BindText(s.get(), 1, base.table);
            if (sqlite3_step(s.get()) != SQLITE_ROW) return refuse(4405, multiple);
        }
        const Token rowsOf = Quoted(base.alias.empty() ? base.table : base.alias, line);
        const std::vector<Token> viewWhere = join ? shape.where : Unqualified(shape.where, shape, source);
        // The statement again, on the view's table.
        if (st.kind == StmtKind::Insert) out.push_back(Word("into", line));
        if (st.kind == StmtKind::Delete) out.push_back(Word("from", line));
        out.insert(out.end(), base.name.begin(), base.name.end());
        if (st.kind == StmtKind::Insert) {
            // A list the statement gives keeps an identity column it names.
            const std::vector<ColumnInfo> none;
            const std::vector<ColumnInfo>& baseColumns = listed ? none : sourceColumns[static_cast<size_t>(source)];
            std::vector<Token> columns;
            for (const ViewItem* item : written) {
                if (!item) continue;  // a name the view lacks: the table's error for it
                bool identity = false;
                for (const ColumnInfo& c : baseColumns) identity = identity || (c.identity && SameName(c.name, item->column));
                if (identity) continue;
                if (!columns.empty()) columns.push_back(Punct(TokKind::Comma, line));
                columns.push_back(Quoted(item->column, line));
            }
            if (listed)
                for (size_t k = 0; k < insertColumns.size(); ++k)
                    if (!itemOf(insertColumns[k].text)) {
                        if (!columns.empty()) columns.push_back(Punct(TokKind::Comma, line));
                        columns.push_back(insertColumns[k]);
                    }
            if (!columns.empty()) AppendParenthesised(out, columns, line);
            out.insert(out.end(), tail.begin(), tail.end());
        } else {
            out.insert(out.end(), hints.begin(), hints.end());
            if (st.kind == StmtKind::Update) {
                out.push_back(Word("set", line));
                for (size_t k = 0; k < sets.size(); ++k) {
                    if (k) out.push_back(Punct(TokKind::Comma, line));
                    const ViewItem* item = written[k];
                    if (item) out.push_back(Quoted(item->column, line));
                    else out.insert(out.end(), sets[k].first.begin(), sets[k].first.end());
                    Token eq;
                    eq.kind = TokKind::Op;
                    eq.text = "=";
                    eq.line = line;
                    out.push_back(eq);
                    const std::vector<Token> value = substitute(sets[k].second, false);
                    out.insert(out.end(), value.begin(), value.end());
                }
            }
            if (positioned) {
                out.push_back(Word("where", line));
                out.insert(out.end(), statementWhere.begin(), statementWhere.end());
            } else if (join) {
                // WHERE "rowid" IN (SELECT alias."rowid" FROM <view's FROM>
                // WHERE (<view's WHERE>) AND (<statement's WHERE>)).
                for (Token w : {Word("where", line), Quoted("rowid", line), Word("in", line),
                                Punct(TokKind::LParen, line), Word("select", line), rowsOf, Punct(TokKind::Dot, line),
                                Quoted("rowid", line), Word("from", line)})
                    out.push_back(w);
                out.insert(out.end(), shape.from.begin(), shape.from.end());
                if (hasWhere || !viewWhere.empty()) out.push_back(Word("where", line));
                if (!viewWhere.empty()) AppendParenthesised(out, viewWhere, line);
                if (hasWhere && !viewWhere.empty()) out.push_back(Word("and", line));
                if (hasWhere) AppendParenthesised(out, substitute(statementWhere, true), line);
                out.push_back(Punct(TokKind::RParen, line));
            } else if (hasWhere || !viewWhere.empty()) {
                out.push_back(Word("where", line));
                if (hasWhere) AppendParenthesised(out, substitute(statementWhere, false), line);
                if (hasWhere && !viewWhere.empty()) out.push_back(Word("and", line));
                if (!viewWhere.empty()) AppendParenthesised(out, viewWhere, line);
            }
        }
        if (!unknown.empty()) return refuse(207, invalid + unknown + "'.", "42S22");
        // The check so far in the terms of the view's table, and the view's
        // own condition once a view with the option is passed.
        if (!check.empty()) check = substitute(check, join);
        checked = checked || shape.check;
        if (join) {
            checkFrom = shape.from;
            checkRows = rowsOf;
        }
        if (checked && !viewWhere.empty()) {
            if (!check.empty()) check.push_back(Word("and", line));
            AppendParenthesised(check, viewWhere, line);
        }
        Token endToken;
        endToken.kind = TokKind::End;
        endToken.line = line;
        tokens.swap(out);
        std::vector<Token> run = tokens;
        run.push_back(endToken);
        StatementRange again{0, tokens.size(), range.paramBase};
        Translated next;
        if (!TranslateStatement(run, again, first, this, next, error)) return false;
        st = std::move(next);
        rewritten = true;
    }
    // The rows a write leaves must be rows of the views that hold them.
    // (A view under them whose INSTEAD OF trigger takes the write holds
    // no rows of a table to the check.)
    if (rewritten && onTable && !check.empty() && st.kind != StmtKind::Delete) {
        std::vector<Token> query{Word("select", line)};
        if (checkFrom.empty()) {
            query.push_back(Quoted("rowid", line));
            query.push_back(Word("from", line));
            // The table as the statement now names it.
            size_t i = 1;
            if (i < tokens.size() && (IsWord(tokens[i], "into") || IsWord(tokens[i], "from"))) ++i;
            const size_t n = NameEnd(tokens, i, tokens.size());
            query.insert(query.end(), tokens.begin() + static_cast<ptrdiff_t>(i),
                         tokens.begin() + static_cast<ptrdiff_t>(n));
        } else {
            for (Token w : {checkRows, Punct(TokKind::Dot, line), Quoted("rowid", line), Word("as", line),
                            Quoted("rowid", line), Word("from", line)})
                query.push_back(w);
            query.insert(query.end(), checkFrom.begin(), checkFrom.end());
        }
        query.push_back(Word("where", line));
        query.insert(query.end(), check.begin(), check.end());
        Token endToken;
        endToken.kind = TokKind::End;
        endToken.line = line;
        query.push_back(endToken);
        Translated rows;
        if (!TranslateStatement(query, StatementRange{0, query.size() - 1, 0}, false, this, rows, error)) return false;
        st.viewCheck = rows.sql;
    }
    return true;
}

bool Session::TranslateWrite(const std::vector<Token>& tokens, const StatementRange& range, bool first,
                             Translated& st, Wire::Diag& error) {
    if (TranslateStatement(tokens, range, first, this, st, error)) {
        const TableRef named = st.target;
        if (!ViewWrite(tokens, range, first, st, error)) return false;
        if (st.target.schema != named.schema || Lower(st.target.table) != Lower(named.table)) st.throughView = named;
        return true;
    }
    // A write that fails against the view's columns may be one of its
    // table: an INSERT without a column list leaves out the identity
    // column the view shows, as it does the table's.
    if (st.kind != StmtKind::Insert || st.target.table.empty()) return false;
    const Wire::Diag failed = error;
    Translated again = st;
    if (ViewWrite(tokens, range, first, again, error) && again.target.table != st.target.table) {
        again.throughView = st.target;
        st = std::move(again);
        return true;
    }
    error = failed;
    return false;
}

bool Session::ArmViewCheck(const Translated& st, std::string& trigger, Wire::Diag& error) {
    trigger.clear();
    if (st.viewCheck.empty() || (st.kind != StmtKind::Insert && st.kind != StmtKind::Update)) return true;
    trigger = "standin$viewcheck$" + std::to_string(++m_viewChecks);
    std::string err;
    const std::string sql =
        "CREATE TEMP TRIGGER " + QuoteIdent(trigger) + " AFTER " + (st.kind == StmtKind::Insert ? "INSERT" : "UPDATE") +
        " ON " + QuoteIdent(st.target.schema) + "." + QuoteIdent(st.target.table) +
        " FOR EACH ROW WHEN NOT EXISTS (SELECT 1 FROM (" + st.viewCheck +
        ") AS \"standin$shown\" WHERE \"standin$shown\".\"rowid\" = NEW.rowid) BEGIN SELECT RAISE(ABORT, " +
        QuoteString(kViewCheckFailed) + "); END";
    if (ExecSql(sql, err)) return true;
    trigger.clear();
    error = MakeDiag(50000, "HY000", err, st.line);
    return false;
}

void Session::DisarmViewCheck(const std::string& trigger) {
    if (trigger.empty()) return;
    std::string ignored;
    ExecSql("DROP TRIGGER IF EXISTS temp." + QuoteIdent(trigger), ignored);
}

bool Session::ViewCheckOptionFits(const Translated& st, int32_t id, std::vector<Wire::Diag>& diags) {
    std::vector<Token> text;
    TokenizeError terr;
    ViewShape shape;
    if (!Tokenize(st.moduleText, text, terr) || !ReadView(text, shape) || !shape.check) return true;
    // An INSTEAD OF trigger takes a write through the view in its place,
    // so no row of it could be held to the view's condition.
    for (const char* action : {"INSERT", "UPDATE", "DELETE"})
        if (HasInsteadOfTrigger(st.target.schema, id, action)) {
            diags.push_back(MakeDiag(4510, "42000",
                                     "Could not perform CREATE VIEW because WITH CHECK OPTION was specified and the "
                                     "view is not updatable.",
                                     st.line));
            return false;
        }
    return true;
}

}  // namespace Engine
}  // namespace SqlStandin

