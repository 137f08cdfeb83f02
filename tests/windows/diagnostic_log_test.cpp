// diagnostic_log_test.cpp - the Windows log as a text-mode append writes it: line feeds as
// CR LF, a Ctrl-Z that ends the file removed before the entry; real files in the temporary
// folder, each row starting from the file content it names.
#include "agent/diagnostic_log.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

struct LogRow {
    const char *name;
    std::string before;  // the file as it is before the entry
    std::string entry;
    std::string after;
};

void PrintTo(const LogRow &row, std::ostream *out) { *out << row.name; }

std::string file_bytes(const std::wstring &path) {
    std::string bytes;
    if (FILE *f = _wfopen(path.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

std::string utf8(const std::wstring &wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

const LogRow kLogRows[] = {
    {"line_feed_as_cr_lf_ctrl_z_of_the_entry_kept", "", "12\nab\x1a", "12\r\nab\x1a"},
    {"ctrl_z_ending_the_file_removed_before_the_entry", "12\r\nab\x1a", "34", "12\r\nab34"},
    {"cr_lf_of_the_entry_gains_a_cr", "", "a\r\nb", "a\r\r\nb"},
    {"ctrl_z_inside_the_file_kept", "x\x1ay", "z", "x\x1ayz"},
    {"only_the_last_ctrl_z_removed", "x\x1a\x1a", "y", "x\x1ay"},
    {"ctrl_z_after_ctrl_z", "a\x1a", "\x1a", "a\x1a"},
    {"entry_cut_before_its_line_feeds_grow", "", std::string(korvane::kDiagnosticLogEntryCap + 3, '\n'),
     [] {
         std::string s;
         for (std::size_t i = 0; i < korvane::kDiagnosticLogEntryCap; ++i) s += "\r\n";
         return s;
     }()},
};

class TextModeLog : public ::testing::TestWithParam<LogRow> {};

TEST_P(TextModeLog, AppendsAsTextMode) {
    const LogRow &row = GetParam();
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
    const std::wstring path = std::wstring(folder) + L"korvane-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::wstring(row.name, row.name + std::strlen(row.name)) + L".log";
    DeleteFileW(path.c_str());
    if (!row.before.empty()) {
        FILE *f = _wfopen(path.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(row.before.data(), 1, row.before.size(), f);
        std::fclose(f);
    }
    korvane::append_diagnostic_log(utf8(path), row.entry);
    EXPECT_EQ(file_bytes(path), row.after);
    DeleteFileW(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Windows, TextModeLog, ::testing::ValuesIn(kLogRows),
                         [](const ::testing::TestParamInfo<LogRow> &info) { return std::string(info.param.name); });

}  // namespace
