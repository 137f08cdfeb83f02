// words.cpp - splitting a line into words, quoted as in a POSIX shell.
#include "words.hpp"

namespace korvane::service {

// Walks the line once, gathering characters into `word` and handing it over at each unquoted blank
// and at the end. Quoted and plain pieces that touch join into one word, so a'b c'd gives "ab cd".
// `error` is written only on failure, and the words found so far are then dropped.
std::optional<std::vector<std::string>> split_words(std::string_view line, std::string &error) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that '' or "" still yields an empty word.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is cleared before reuse.
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            const auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated ' quote";
                return std::nullopt;
            }
            word.append(line.substr(i + 1, close - i - 1));
            i = close;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Before any other character the backslash stays in the word: "a\n" keeps both.
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\' || line[j + 1] == '$' || line[j + 1] == '`'))
                    ++j;
                word += line[j];
            }
            if (j >= line.size()) {
                error = "unterminated \" quote";
                return std::nullopt;
            }
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 < line.size()) word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace korvane::service
