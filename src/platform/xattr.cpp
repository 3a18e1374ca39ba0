/*
 * Copies the attribute name into a null-terminated string, then creates or replaces the attribute
 * with the value's raw bytes.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <string>

namespace qv::platform {

Status set_extended_attribute(const std::filesystem::path& path, std::string_view name, std::string_view value) {
    const std::string key(name);
    if (::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0)
        return fail(ArchiveError::last_os_error());
    return {};
}

}  // namespace qv::platform
