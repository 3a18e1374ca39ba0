/*
 * Translates coder result codes into engine errors whose text starts with the caller's label. The
 * encoder variant handles one code itself and passes the others to the general one.
 */
#include "engine/lzma/result.h"

#include <fmt/format.h>

namespace qv::lzma {

// LZFILE_OK has no case and would come out as an error, so callers must test for it first, as
// run_encode does.
ArchiveError codec_result_error(int result, std::string_view label) {
    switch (result) {
    case LZFILE_CANCELLED: return ArchiveError::cancelled();
    case LZFILE_DATA: return ArchiveError::corrupt(fmt::format("{}: 压缩流意外结束或数据损坏", label));
    // The decoder's memory is this machine's limit, not damage to the stream.
    case LZFILE_MEMORY: return ArchiveError::limit(fmt::format("{}: 内存分配失败", label));
    case LZFILE_PARAM: return ArchiveError::corrupt(fmt::format("{}: 编码参数非法", label));
    case LZFILE_WRITE: return ArchiveError::io_text(fmt::format("{}: 写盘失败", label));
    default: return ArchiveError::corrupt(fmt::format("{}: 编解码失败 (code {})", label, result));
    }
}

ArchiveError encoder_result_error(int result, std::string_view label) {
    if (result == LZFILE_MEMORY) return ArchiveError::corrupt(fmt::format("{}: 内存分配失败", label));
    return codec_result_error(result, label);
}

}  // namespace qv::lzma
