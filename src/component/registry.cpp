// registry.cpp - registration of the type library and the two classes in a registry of plain
// files, and the lookups a host makes in it (ProgID -> class identifier -> class entry).
//
// Each entry is one small file of "key=value" lines, written to a temporary name and renamed
// into place, so an entry is either whole or absent.
#include "component/module.hpp"

#include <korvane/component.hpp>
#include <korvane/status.hpp>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

namespace korvane {
namespace fs = std::filesystem;

// --- Identifiers ---------------------------------------------------------------------------

std::string to_string(const Guid &g) {
    // The text takes 38 characters, 32 hex digits, four hyphens and two braces, plus the closing
    // zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                  static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                  g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

namespace {

// Succeeds only if the whole text is hex digits and the number fits T. A sign, a blank or a "0x"
// prefix is refused, and so is "1FF" for an 8-bit T.
template <typename T>
bool read_hex(std::string_view text, T &value) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Reads the form that to_string writes, and the same without braces, in either letter case. A
// single brace makes 37 characters and is refused.
std::optional<Guid> parse_guid(std::string_view text) noexcept {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    // The length is tested first, which keeps the fixed positions here and in the substr calls
    // below inside the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return std::nullopt;
    Guid g;
    if (!read_hex(text.substr(0, 8), g.data1) || !read_hex(text.substr(9, 4), g.data2) ||
        !read_hex(text.substr(14, 4), g.data3))
        return std::nullopt;
    // The last eight bytes are two digits each. The hyphen at position 23 falls between the second
    // and the third, hence the step from 21 to 24.
    const std::string_view tail[8] = {text.substr(19, 2), text.substr(21, 2), text.substr(24, 2),
                                      text.substr(26, 2), text.substr(28, 2), text.substr(30, 2),
                                      text.substr(32, 2), text.substr(34, 2)};
    for (std::size_t i = 0; i < 8; ++i)
        if (!read_hex(tail[i], g.data4[i])) return std::nullopt;
    return g;
}

namespace {

// --- The file store ------------------------------------------------------------------------

using Values = std::vector<std::pair<std::string_view, std::string>>;
using ReadValues = std::map<std::string, std::string, std::less<>>;

// The version is the file and the identifier its folder, so several versions of one library can
// stand side by side.
fs::path type_library_path(const fs::path &dir) {
    return dir / "TypeLib" / to_string(type_library_id) / std::string(type_library_version);
}
fs::path class_path(const fs::path &dir, const Guid &class_id) {
    return dir / "CLSID" / to_string(class_id);
}
// A ProgID names a file: nothing that could lead out of the folder.
std::optional<fs::path> progid_path(const fs::path &dir, std::string_view progid) {
    // Separators and the dot names would reach other folders, and a zero byte would end the name
    // early in the system call.
    if (progid.empty() || progid == "." || progid == ".." ||
        progid.find_first_of("/\\\n") != std::string_view::npos ||
        progid.find('\0') != std::string_view::npos)
        return std::nullopt;
    return dir / "ProgID" / fs::path(std::string(progid));
}

// Builds the whole text in memory, writes it beside the target and renames it over the target. An
// entry already there is replaced, so registering again is an update.
bool write_entry(const fs::path &path, const Values &values) {
    std::string text;
    for (const auto &[key, value] : values) {
        // A line break inside a value would be read back as a further line: a module path ending
        // in "\ncontrol=1" would add a key. The entry is refused before anything touches the disk.
        if (value.find_first_of("\r\n") != std::string::npos) return false;
        text.append(key).append("=").append(value).append("\n");
    }
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return false;
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system and can replace the entry in one step.
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes what is still buffered, so a full disk may show up only here; the stream
        // is therefore tested after the close and before the rename.
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

// Gives nullopt when there is no readable file. An empty file gives an empty map, which the
// callers refuse later because its identifier is missing.
std::optional<ReadValues> read_entry(const fs::path &path) {
    std::error_code error;
    // On Linux a folder can be opened as a stream, so the type is tested before opening.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    ReadValues values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may hold more of them: "module=/a=b" gives
        // the value "/a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // emplace does not overwrite, so of two lines with the same key the first counts.
        values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

// Absent is kept apart from removed because the callers differ: unregister_server insists that the
// library entry was there, while unregister_classes accepts missing ones.
enum class Removal { removed, absent, failed };

// Removes an entry's file; anything other than a file in its place is a failure.
Removal remove_entry(const fs::path &path) {
    std::error_code error;
    // Does not follow links, so a symbolic link in an entry's place counts as failed and its
    // target is left alone.
    const fs::file_status state = fs::symlink_status(path, error);
    // Tested before error, since a missing file may set error as well.
    if (state.type() == fs::file_type::not_found) return Removal::absent;
    if (error || state.type() != fs::file_type::regular) return Removal::failed;
    if (!fs::remove(path, error) || error) return Removal::failed;
    return Removal::removed;
}

// A missing key and an empty value both come back as an empty string.
std::string value_of(const ReadValues &values, std::string_view key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

// Reads decimal, or hex after a "0x" prefix: "1033" gives 1033 and "0x10" gives 16. Reading stops
// at the first character that is no digit. Missing, unreadable or overflowing text gives 0,
// because from_chars then leaves number untouched.
std::uint32_t number_of(const ReadValues &values, std::string_view key) {
    const std::string text = value_of(values, key);
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint32_t number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    return number;
}

// Always eight digits, so 16 becomes "0x00000010"; with the prefix and the closing zero that fills
// the 11 characters. number_of reads this form back.
std::string hex32(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// --- The two steps of (un)registration --------------------------------------------------------

bool register_type_library(const fs::path &dir, const std::string &module_path) {
    return write_entry(type_library_path(dir),
                       {{"library_id", to_string(type_library_id)},
                        {"name", std::string(type_library_name)},
                        {"version", std::string(type_library_version)},
                        {"locale", "1033"},
                        {"control", "1"},
                        {"help_file", "Korvane.hlp"},
                        {"help_string", "Korvane ActiveX Control module"},
                        {"module", module_path}});
}

// The control: the values the control-class registration takes, in its order; then its ProgID.
bool register_control(const fs::path &dir, const std::string &module_path) {
    const std::optional<fs::path> progid_file = progid_path(dir, control_progid);
    // The class entry is written before the ProgID entry that leads to it, so a first registration
    // that breaks off leaves no ProgID pointing at a missing class.
    return write_entry(class_path(dir, control_class_id),
                       {{"module", module_path},
                        {"class_id", to_string(control_class_id)},
                        {"progid", std::string(control_progid)},
                        {"type_name", std::string(control_type_name)},
                        {"toolbox_bitmap", module_path + ",1"},
                        {"threading_model", "Apartment"},
                        {"misc_status", hex32(control_misc_status)},
                        {"type_library", to_string(type_library_id)},
                        {"type_library_version", std::string(type_library_version)},
                        {"control", "1"}}) &&
           progid_file &&
           write_entry(*progid_file, {{"class_id", to_string(control_class_id)},
                                      {"type_name", std::string(control_type_name)}});
}

// The property page: module, class identifier and type name only; no ProgID, no threading.
bool register_property_page(const fs::path &dir, const std::string &module_path) {
    // With so few keys, find_class reports this class with an empty ProgID, a misc_status of 0, no
    // type library and control false.
    return write_entry(class_path(dir, property_page_class_id),
                       {{"module", module_path},
                        {"class_id", to_string(property_page_class_id)},
                        {"type_name", std::string(property_page_type_name)}});
}

bool unregister_classes(const fs::path &dir) {
    const std::optional<fs::path> progid_file = progid_path(dir, control_progid);
    // Stops at the first failure and leaves the later entries in place. Entries already absent do
    // not count as failures.
    return remove_entry(class_path(dir, control_class_id)) != Removal::failed && progid_file &&
           remove_entry(*progid_file) != Removal::failed &&
           remove_entry(class_path(dir, property_page_class_id)) != Removal::failed;
}

}  // namespace

// Writes the library, then the control, then the property page. A failure does not undo the
// entries written before it; the status tells which of the two steps broke.
std::uint32_t register_server(const std::string &registry_dir, const std::string &module_path) {
    if (registry_dir.empty()) return status::selfreg_typelib;
    // Remembers the current step for the catch below, so an exception reports the same status as
    // an ordinary failure there.
    std::uint32_t step = status::selfreg_typelib;
    try {
        const fs::path dir(registry_dir);
        // An empty path means this module's own file, the one create_registered_agent later
        // compares with.
        const std::string module = module_path.empty() ? module::own_path() : module_path;
        if (!register_type_library(dir, module)) return status::selfreg_typelib;
        step = status::selfreg_class;
        if (!register_control(dir, module) || !register_property_page(dir, module))
            return status::selfreg_class;
        return status::ok;
    } catch (...) {
        return step;
    }
}

std::uint32_t unregister_server(const std::string &registry_dir) {
    if (registry_dir.empty()) return status::selfreg_typelib;
    std::uint32_t step = status::selfreg_typelib;
    try {
        const fs::path dir(registry_dir);
        const fs::path library = type_library_path(dir);
        // The library entry must exist: on a folder where nothing is registered, this fails before
        // the classes are touched.
        if (remove_entry(library) != Removal::removed) return status::selfreg_typelib;
        std::error_code ignored;
        // remove does not delete a folder that still holds something, so other versions of the
        // library stay, and that failure is ignored.
        fs::remove(library.parent_path(), ignored);  // the library's folder, once empty
        step = status::selfreg_class;
        return unregister_classes(dir) ? status::ok : status::selfreg_class;
    } catch (...) {
        return step;
    }
}

// --- Lookups ---------------------------------------------------------------------------------

std::optional<Guid> class_id_from_progid(const std::string &registry_dir, std::string_view progid) {
    try {
        const std::optional<fs::path> path = progid_path(registry_dir, progid);
        if (registry_dir.empty() || !path) return std::nullopt;
        const std::optional<ReadValues> values = read_entry(*path);
        if (!values) return std::nullopt;
        return parse_guid(value_of(*values, "class_id"));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<RegisteredClass> find_class(const std::string &registry_dir, const Guid &class_id) {
    try {
        if (registry_dir.empty()) return std::nullopt;
        const std::optional<ReadValues> values = read_entry(class_path(registry_dir, class_id));
        // The entry must repeat the identifier its file is named after, so a file copied or
        // renamed to another class's name is not accepted. A missing or malformed identifier
        // compares unequal too.
        if (!values || parse_guid(value_of(*values, "class_id")) != class_id) return std::nullopt;
        RegisteredClass entry;
        entry.class_id = class_id;
        entry.type_name = value_of(*values, "type_name");
        entry.progid = value_of(*values, "progid");
        entry.module = value_of(*values, "module");
        entry.threading_model = value_of(*values, "threading_model");
        entry.misc_status = number_of(*values, "misc_status");
        // A missing key reads as an empty string, which parse_guid turns into nullopt.
        entry.type_library = parse_guid(value_of(*values, "type_library"));
        entry.type_library_version = value_of(*values, "type_library_version");
        entry.control = value_of(*values, "control") == "1";
        return entry;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<RegisteredTypeLibrary> find_type_library(const std::string &registry_dir,
                                                       const Guid &library_id,
                                                       std::string_view version) {
    try {
        // The version becomes a file name in the path below, so separators and the dot names are
        // refused, as in progid_path.
        if (registry_dir.empty() || version.empty() ||
            version.find_first_of("/\\") != std::string_view::npos || version == "." ||
            version == "..")
            return std::nullopt;
        const std::optional<ReadValues> values = read_entry(
            fs::path(registry_dir) / "TypeLib" / to_string(library_id) / std::string(version));
        // As in find_class, the identifier inside the entry must agree with the folder it was
        // found in. The version text is copied as stored, not compared with the one asked for.
        if (!values || parse_guid(value_of(*values, "library_id")) != library_id)
            return std::nullopt;
        RegisteredTypeLibrary entry;
        entry.library_id = library_id;
        entry.name = value_of(*values, "name");
        entry.version = value_of(*values, "version");
        entry.help_file = value_of(*values, "help_file");
        entry.help_string = value_of(*values, "help_string");
        entry.module = value_of(*values, "module");
        // Stored in decimal, so "1033" gives 1033.
        entry.locale = number_of(*values, "locale");
        entry.control = value_of(*values, "control") == "1";
        return entry;
    } catch (...) {
        // Running out of memory looks the same to the caller as a library that is not registered.
        return std::nullopt;
    }
}

}  // namespace korvane
