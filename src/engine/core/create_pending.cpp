// Writers of formats whose back ends have not arrived yet. Each back end's owner replaces its
// function here with the real one in its own file (create_sevenz.cpp, create_tar.cpp).
#include "engine/core/create_writers.h"

namespace qv::create_detail {

Status write_tar(const std::filesystem::path&, const std::vector<InputItem>&, const CreateOptions& options,
                 Progress&, const CancelFlag&) {
    return fail(writer_not_available(options.format));
}

Status write_single_stream(const std::filesystem::path&, const std::vector<InputItem>&, const CreateOptions& options,
                           Progress&, const CancelFlag&) {
    return fail(writer_not_available(options.format));
}

}  // namespace qv::create_detail
