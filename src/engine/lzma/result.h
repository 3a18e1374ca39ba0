// Result codes of the coders run over the LZMA SDK, and their translation into engine errors.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::lzma {

enum LzfileResult : int {
    LZFILE_OK = 0,
    LZFILE_CANCELLED = 1,
    LZFILE_DATA = 2,    // damaged data, or the input ended too early
    LZFILE_MEMORY = 3,
    LZFILE_PARAM = 4,   // bad parameter or unsupported properties
    LZFILE_WRITE = 5,   // the output accepted fewer bytes than written
    LZFILE_OTHER = 6,
};

// `label` names the operation ("LZMA2 编码", or a decoding step's own label).
ArchiveError codec_result_error(int result, std::string_view label);
// The same for an encoder, whose memory running short is a failure of the run, not a limit of
// the user's.
ArchiveError encoder_result_error(int result, std::string_view label);

}  // namespace qv::lzma
