// windows/diagnostic_log.cpp - the log of rejected login session ids on Windows.
//
// Default place: "Korvane\Korvane.log" in the local application data folder of the account
// the host runs under (%LOCALAPPDATA%). The old place, the root of drive C:, cannot be written
// by a standard account on current Windows, so the entries would be lost, and a shared folder
// would let another account plant a link there or read what the service sent. The account's own
// folder is always writable by the host and, by the system's default permissions, readable
// by that account, SYSTEM and the administrators only. The "diagnostic_log" option names
// another file (a UTF-8 path) or, with "", none.
//
// The same rules as elsewhere: the bytes alone, at most kDiagnosticLogEntryCap of them, in one
// write at the end of the file (the system appends each such write whole, whoever else writes);
// no link or junction is followed anywhere on the path (each folder is looked at before the
// next step, the file is opened as the link it may be and then refused); anything but a plain
// disk file is left alone; nothing waits; a log that cannot be opened is passed over silently.
//
// On Windows the log is a text file appended as the C runtime's text mode "a+" appends: every
// line feed of the entry is written as CR LF, and a Ctrl-Z that ends the file (an old
// end-of-file mark, which would hide whatever follows it from a text-mode reader) is removed
// before the entry is appended. A Ctrl-Z inside the entry is written as it is.
#include "agent/diagnostic_log.hpp"

#include <windows.h>
#include <shlobj.h>

#include <string>

namespace korvane {
namespace {

std::wstring widen(const std::string &utf8) {
    if (utf8.empty() || utf8.size() > 0x7FFFFFFF) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring &wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

}  // namespace

std::string default_diagnostic_log() {
    PWSTR folder = nullptr;
    std::string path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        path = narrow(std::wstring(folder) + L"\\Korvane\\Korvane.log");
    CoTaskMemFree(folder);
    return path;  // "" when the account has no such folder: no log
}

// Whether every folder on the way to `file` is a plain folder, no link or junction; the last
// one, the log's own, is made when it is missing.
bool plain_folders(const std::wstring &file) {
    const auto last = file.find_last_of(L"\\/");
    if (last == std::wstring::npos || last == 0) return true;  // the working folder
    std::size_t at = 0;
    if (file.size() > 2 && file[1] == L':') at = 2;              // "C:" is no folder to look at
    while (at < last) {
        const auto next = file.find_first_of(L"\\/", at + 1);
        const std::size_t end = next == std::wstring::npos || next > last ? last : next;
        const std::wstring folder = file.substr(0, end);
        if (end > at + 1) {
            DWORD attributes = GetFileAttributesW(folder.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES && end == last && CreateDirectoryW(folder.c_str(), nullptr))
                attributes = GetFileAttributesW(folder.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                return false;
        }
        at = end;
    }
    return true;
}

// The entry as text mode writes it: each line feed as CR LF.
std::string as_text_mode(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 8);
    for (const char c : bytes) {
        if (c == '\n') text.push_back('\r');
        text.push_back(c);
    }
    return text;
}

// Removes a Ctrl-Z that ends the file, as opening for "a+" in text mode does.
void drop_end_of_file_mark(HANDLE handle) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || size.QuadPart == 0) return;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size.QuadPart - 1);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = 0;
    DWORD got = 0;
    if (!ReadFile(handle, &last, 1, &got, &at) || got != 1 || last != '\x1a') return;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size.QuadPart - 1;
    SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
}

void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept {
    try {
        const std::wstring file = widen(path);
        if (file.empty() || file.rfind(L"\\\\", 0) == 0) return;  // nor a device or pipe ("\\.\...")
        if (!plain_folders(file)) return;
        if (bytes.size() > kDiagnosticLogEntryCap) bytes = bytes.substr(0, kDiagnosticLogEntryCap);
        const std::string text = as_text_mode(bytes);
        HANDLE handle = CreateFileW(file.c_str(), FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool plain = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
        if (plain && !text.empty()) {
            drop_end_of_file_mark(handle);
            OVERLAPPED end{};  // both offsets all ones: at the end of the file, whole
            end.Offset = 0xFFFFFFFF;
            end.OffsetHigh = 0xFFFFFFFF;
            DWORD written = 0;
            WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, &end);
        }
        CloseHandle(handle);
    } catch (...) {
    }
}

}  // namespace korvane
