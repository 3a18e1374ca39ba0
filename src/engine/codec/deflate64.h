// Deflate64 ("enhanced Deflate"), decoded for ZIP method 9 and the 7z Deflate64 coder: Deflate
// with a 64 KiB window, length code 285 carrying 16 extra bits and distance codes 30 and 31. No
// library decodes it, so it is done here.
#pragma once

#include "engine/codec/byte_stream.h"
#include "base/error.h"

namespace qv::codec {

// Decodes until the final block ends or the source runs out (a cut stream simply ends), writing
// pieces of at most 8 KiB. Damaged data fails with Io "invalid deflate64".
Status inflate64(ByteSource& source, EntrySink& sink);

}  // namespace qv::codec
