// quarvel-preview: decodes one preview or thumbnail away from the main program, which runs it in
// a sandbox and reads one JSON object from its standard output.
//
//   quarvel-preview (--archive PATH --index N [--names-encoding E] | --file PATH) [--stdout]
//                   [--password-stdin] [--thumb] [--encoding CODE_PAGE_NUMBER]
//
// E is the number of a ZIP archive's name encoding (engine/core/encoding.h) the user chose;
// --encoding is the text encoding chosen for a text preview.
//
// Success prints the preview reply (or {"thumb":{...}} with --thumb); failure prints
// {"error":"<message>","ok":false}. Nothing else is ever written: standard error goes to the
// same pipe, so it is pointed at the null device.
//
// Its temporary files go to a folder of its own beneath ${TMPDIR:-/tmp} (in the sandbox, the run's
// scratch folder), removed before it answers: what it cannot remove fails the preview, naming what
// stays, so that a removal that fails never goes unseen.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/archive/archive_ops.h"
#include "engine/edit/preview.h"
#include "engine/edit/preview_json.h"
#include "platform/held_folder.h"
#include "platform/temp_root.h"

namespace {

using json = nlohmann::json;

struct Request {
    std::optional<std::string> archive;
    std::optional<std::uint64_t> index;
    std::optional<qv::TextEncoding> names_encoding;
    std::optional<std::string> file;
    bool password_stdin = false;
    bool thumb = false;
    qv::TextEncoding encoding = qv::TextEncoding::Auto;
};

std::optional<Request> parse_arguments(int argc, char** argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--archive" && has_value) {
            request.archive = argv[++i];
        } else if (arg == "--file" && has_value) {
            request.file = argv[++i];
        } else if (arg == "--index" && has_value) {
            const std::string_view text = argv[++i];
            std::uint64_t value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
            request.index = value;
        } else if (arg == "--names-encoding" && has_value) {
            const std::string_view text = argv[++i];
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size() ||
                value > static_cast<unsigned>(qv::TextEncoding::Auto))
                return std::nullopt;
            request.names_encoding = static_cast<qv::TextEncoding>(value);
        } else if (arg == "--password-stdin") {
            request.password_stdin = true;
        } else if (arg == "--encoding" && has_value) {
            const std::string_view text = argv[++i];
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size() || value > 6) return std::nullopt;
            request.encoding = static_cast<qv::TextEncoding>(value);
        } else if (arg == "--thumb") {
            request.thumb = true;
        } else if (arg != "--stdout") {
            return std::nullopt;
        }
    }
    if (request.archive.has_value() == request.file.has_value()) return std::nullopt;
    if (request.archive && !request.index) return std::nullopt;
    return request;
}

std::string read_all_stdin() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return text;
}

qv::Result<json> answer(const Request& request) {
    const qv::CancelFlag never{false};
    if (request.file) return qv::edit::preview_json(QV_TRY(qv::edit::preview_disk_file(*request.file, never)));
    std::optional<std::string> password;
    if (request.password_stdin) password = read_all_stdin();
    qv::OpenArchive archive = QV_TRY(qv::open_archive(*request.archive, password, never));
    if (request.names_encoding) QV_TRY(qv::set_names_encoding(archive, *request.names_encoding));
    if (request.thumb) {
        const auto thumbnail = qv::edit::make_thumbnail(archive, *request.index, never);
        QV_ENSURE(thumbnail, qv::ArchiveError::invalid_argument("无缩略图"));
        return qv::edit::thumbnail_json(*thumbnail);
    }
    return qv::edit::preview_json(QV_TRY(qv::edit::preview_entry(archive, *request.index, never, request.encoding)));
}

// The folder of its own that the engine's temporary files go to (as its TMPDIR), in the user's
// private folder of ${TMPDIR:-/tmp}.
qv::Result<qv::platform::HeldFolder> own_temporary_folder() {
    const auto root = QV_TRY(qv::platform::make_private_root(qv::platform::temp_base()));
    auto folder = QV_TRY(qv::platform::HeldFolder::make_unique(root, "preview-"));
    if (::setenv("TMPDIR", folder.path().c_str(), 1) != 0) return qv::fail(qv::ArchiveError::last_os_error());
    return folder;
}

void print(const json& value) {
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, 2);
        if (null != 2) ::close(null);
    }
    const auto request = parse_arguments(argc, argv);
    if (!request) {
        print({{"ok", false}, {"error", "参数错误: 用法 --archive PATH --index N | --file PATH"}});
        return 2;
    }
    auto temporary = own_temporary_folder();
    if (!temporary) {
        print({{"ok", false}, {"error", temporary.error().display()}});
        return 1;
    }
    auto reply = answer(*request);
    const qv::Status removed = temporary->remove_or_fail();
    if (!reply || !removed) {
        std::string error = reply ? removed.error().display() : reply.error().display();
        if (!reply && !removed) error += "; " + removed.error().display();
        print({{"ok", false}, {"error", error}});
        return 1;
    }
    print(*reply);
    return 0;
}
