// embedded_file.hpp - a file built into the binary (see cmake/embed_files.cmake).
#pragma once

#include <span>
#include <string_view>

namespace korvane::service {

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its media type
    std::string_view bytes;
};

// The inspector page's files: index.html, inspector.css, inspector.js.
std::span<const EmbeddedFile> inspector_files() noexcept;

}  // namespace korvane::service
