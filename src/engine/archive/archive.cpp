/*
 * Defines OpenArchive's special members where the included back ends complete the record types,
 * because unique_ptr cannot delete an incomplete type.
 */
#include "engine/archive/archive.h"

#include "engine/sevenz/archive.h"
#include "engine/systar/archive.h"
#include "engine/tar/archive.h"
#include "engine/zip/archive.h"

namespace qv {

OpenArchive::OpenArchive(Value v) : value(std::move(v)) {}
OpenArchive::OpenArchive(OpenArchive&&) noexcept = default;
OpenArchive& OpenArchive::operator=(OpenArchive&&) noexcept = default;
OpenArchive::~OpenArchive() = default;

}  // namespace qv
