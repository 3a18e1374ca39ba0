// The program as a handler of archive files for the current user, the freedesktop way: a desktop
// entry in the user's applications folder and our id in the "Added Associations" of the user's
// mimeapps.list, so file managers offer Quarvel without taking the default from another program.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::bridge {

// The desktop entry's file name, which is also the id the MIME lists name.
inline constexpr std::string_view DESKTOP_FILE_NAME = "quarvel.desktop";

// The archive types of the shared MIME database that the program opens. Compressed tarballs have
// types of their own (the longest glob decides), so they are listed beside the plain streams.
inline constexpr std::array<std::string_view, 15> ASSOC_MIME_TYPES = {
    "application/zip",
    "application/x-7z-compressed",
    "application/x-tar",
    "application/gzip",
    "application/x-compressed-tar",
    "application/x-bzip",
    "application/x-bzip2",
    "application/x-xz",
    "application/zstd",
    "application/vnd.ms-cab-compressed",
    "application/x-cd-image",
    "application/vnd.rar",
    "application/x-bzip-compressed-tar",
    "application/x-xz-compressed-tar",
    "application/x-zstd-compressed-tar",
};

// Where the association lives: the user's data folder (applications/) and configuration folder
// (mimeapps.list).
struct AssocPlaces {
    std::filesystem::path data_home;
    std::filesystem::path config_home;
};
// The places of the current user ($XDG_DATA_HOME, $XDG_CONFIG_HOME and their defaults).
AssocPlaces assoc_places();

// The Exec value for the program and one file ("%f"), quoted and escaped as desktop entries want;
// empty when the path holds "%" (launchers check the program before they expand "%%") or a
// character no desktop entry can hold (a line break, a NUL).
std::string desktop_exec(const std::filesystem::path& program);
// The whole desktop entry; empty when desktop_exec refuses the program path.
std::string desktop_entry_text(const std::filesystem::path& program);

// "Installed" is exactly: our desktop entry exists.
bool association_installed(const AssocPlaces& places);
// Rewrites the desktop entry when it no longer names this program (the program has moved).
bool refresh_association(const AssocPlaces& places, const std::filesystem::path& program);
// Installs (entry, MIME lists, the desktop database) or removes everything of ours; an install
// answers whether every step succeeded, a removal always answers true.
bool toggle_association(const AssocPlaces& places, const std::filesystem::path& program, bool install);

// mimeapps.list with our id added to (or removed from) every type of ASSOC_MIME_TYPES in the
// "Added Associations" group; every other line is kept as it stands.
std::string mimeapps_with_quarvel(std::string_view text, bool install);

}  // namespace qv::bridge
