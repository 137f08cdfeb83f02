// The service's reply codes as the documentation lists them: one table in one file of docs/,
// row for row the service's own table (reply_codes.hpp), with the same HTTP status.
#include "reply_codes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::service {

// How a row is named in a failure.
void PrintTo(const ReplyCode &c, std::ostream *os) { *os << c.code << "^" << c.rest; }

namespace {

struct DocumentedCode {
    std::string text;  // "E001^..."
    std::string http;  // "400, Fault"
};

struct DocumentedTable {
    std::filesystem::path file;
    std::vector<DocumentedCode> rows;
};

std::string trimmed(std::string cell) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
}

// The rows of a markdown table whose first cell is a reply text of the service ("`0000^OK`",
// "`E001^…`"), the ellipsis written as three dots.
std::vector<DocumentedCode> reply_rows(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::vector<DocumentedCode> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) cells.push_back(trimmed(cell));
        if (cells.size() < 3 || cells[0].size() < 7 || cells[0].back() != '`') continue;
        std::string text = cells[0].substr(1, cells[0].size() - 2);
        const bool reply = text.size() > 5 && text[4] == '^' && (text.rfind("0000", 0) == 0 || text[0] == 'E');
        if (!reply) continue;
        for (auto at = text.find("…"); at != std::string::npos; at = text.find("…")) text.replace(at, 3, "...");
        rows.push_back({text, cells[1]});
    }
    return rows;
}

// Every file under docs/ that holds such a table.
std::vector<DocumentedTable> documented_tables() {
    std::vector<DocumentedTable> tables;
    for (const auto &entry : std::filesystem::directory_iterator(KORVANE_DOCS_DIR))
        if (entry.path().extension() == ".md")
            if (auto rows = reply_rows(entry.path()); !rows.empty()) tables.push_back({entry.path(), std::move(rows)});
    return tables;
}

TEST(ReplyCodeDocs, OneFileOfTheDocsHoldsTheTableWithTheServicesRowsInOrder) {
    const auto tables = documented_tables();
    ASSERT_EQ(tables.size(), 1u) << "the reply codes are documented in one file of " << KORVANE_DOCS_DIR;
    const auto &rows = tables.front().rows;
    ASSERT_EQ(rows.size(), kReplyCodes.size()) << tables.front().file;
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].text, std::string(kReplyCodes[i].code) + "^" + std::string(kReplyCodes[i].rest))
            << "row " << i + 1 << " of " << tables.front().file;
}

class ReplyCodeDocsRow : public ::testing::TestWithParam<ReplyCode> {};

TEST_P(ReplyCodeDocsRow, IsDocumentedWithItsHttpStatus) {
    const ReplyCode &c = GetParam();
    const std::string text = std::string(c.code) + "^" + std::string(c.rest);
    const auto tables = documented_tables();
    ASSERT_FALSE(tables.empty());
    bool found = false;
    for (const DocumentedCode &row : tables.front().rows)
        if (row.text == text) {
            found = true;
            EXPECT_EQ(row.http, c.http) << text << " in " << tables.front().file;
        }
    EXPECT_TRUE(found) << text << " is not in " << tables.front().file;
}

INSTANTIATE_TEST_SUITE_P(Service, ReplyCodeDocsRow, ::testing::ValuesIn(kReplyCodes),
                         [](const ::testing::TestParamInfo<ReplyCode> &info) {
                             std::string name = std::string(info.param.code) + "_";
                             for (const char c : info.param.rest)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name + (info.param.rest == "..." ? "message" : "");
                         });

}  // namespace
}  // namespace korvane::service
