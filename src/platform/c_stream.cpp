/*
 * Each stream is a glibc cookie stream: fopencookie ties a small heap object, or the caller's sink
 * itself, to callbacks that stdio runs when its buffer needs filling or emptying. The callbacks
 * turn File results into the return values and errno that stdio expects. A heap cookie is freed by
 * its stream's close callback, so fclose ends its life. Because stdio buffers writes, data and
 * failures may reach the callbacks only at a flush or at fclose.
 */
#include "platform/c_stream.h"

#include <cerrno>
#include <new>

namespace qv::platform {
namespace {

struct ReadAt {
    File* file;
    std::uint64_t position;
};

ssize_t read_at(void* cookie, char* buf, std::size_t size) {
    auto* reader = static_cast<ReadAt*>(cookie);
    auto got = reader->file->read_at(reader->position, std::span(reinterpret_cast<std::uint8_t*>(buf), size));
    if (!got) {
        // EIO stands in for an error without a system code, so errno is never set to 0 here.
        errno = got.error().os_code ? got.error().os_code : EIO;
        return -1;
    }
    // Moves only after a success: from 100, a read that gave 30 bytes goes on at 130.
    reader->position += *got;
    return static_cast<ssize_t>(*got);
}

int close_read_at(void* cookie) {
    delete static_cast<ReadAt*>(cookie);
    return 0;
}

struct WriteTo {
    File* file;
    int* error;
};

ssize_t write_to_file(void* cookie, const char* buf, std::size_t size) {
    auto* writer = static_cast<WriteTo*>(cookie);
    if (auto written = writer->file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(buf), size)); !written) {
        const int code = written.error().os_code ? written.error().os_code : EIO;
        // Only a zero is overwritten, so the caller must set it to 0 beforehand.
        if (*writer->error == 0) *writer->error = code;
        errno = code;
        return 0;  // a cookie's write tells a failure so
    }
    return static_cast<ssize_t>(size);
}

int close_write_to(void* cookie) {
    delete static_cast<WriteTo*>(cookie);
    return 0;
}

ssize_t write_to_sink(void* cookie, const char* buf, std::size_t size) {
    (*static_cast<const StreamSink*>(cookie))(std::span(reinterpret_cast<const std::uint8_t*>(buf), size));
    return static_cast<ssize_t>(size);
}

}  // namespace

std::FILE* open_stream_at(File& file, std::uint64_t offset) {
    auto* cookie = new (std::nothrow) ReadAt{&file, offset};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::FILE* stream = fopencookie(cookie, "rb", {read_at, nullptr, nullptr, close_read_at});
    // Without a stream the close callback never runs, so the cookie is freed here.
    if (stream == nullptr) delete cookie;
    return stream;
}

std::FILE* open_write_stream(File& file, int& error) {
    auto* cookie = new (std::nothrow) WriteTo{&file, &error};
    if (cookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::FILE* stream = fopencookie(cookie, "wb", {nullptr, write_to_file, nullptr, close_write_to});
    if (stream == nullptr) delete cookie;
    return stream;
}

std::FILE* open_sink_stream(const StreamSink& sink) {
    // No close callback, as the sink stays the caller's; write_to_sink restores the const cast
    // away here.
    return fopencookie(const_cast<StreamSink*>(&sink), "wb", {nullptr, write_to_sink, nullptr, nullptr});
}

}  // namespace qv::platform
