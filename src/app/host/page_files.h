// The page files as compiled into the program (generated at build time from page/).
#pragma once

#include <span>
#include <string_view>

namespace qv::host {

struct PageFile {
    std::string_view name;
    std::string_view bytes;
};

std::span<const PageFile> page_files();

}  // namespace qv::host
