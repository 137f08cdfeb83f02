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
// The same rules as elsewhere: the bytes alone, one write on a handle opened for appending
// only (the system appends each write whole at the end, whoever else writes), a link at the
// file's place is not followed, anything but a plain disk file is left alone, and a log that
// cannot be opened is passed over silently.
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

void append_diagnostic_log(const std::string &path, std::string_view bytes) noexcept {
    try {
        const std::wstring file = widen(path);
        if (file.empty()) return;
        // The log's own folder is made when missing (one level: the folder it names).
        const auto slash = file.find_last_of(L"\\/");
        if (slash != std::wstring::npos && slash > 0) CreateDirectoryW(file.substr(0, slash).c_str(), nullptr);
        HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool plain = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
        if (plain && !bytes.empty() && bytes.size() <= 0x7FFFFFFF) {
            DWORD written = 0;
            WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        }
        CloseHandle(handle);
    } catch (...) {
    }
}

}  // namespace korvane
