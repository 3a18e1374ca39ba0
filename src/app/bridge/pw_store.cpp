/*
 * Passwords are kept sealed in a JSON file that is read anew for each operation. A change takes
 * the lock, loads the whole map, alters one entry and writes the map back, while a lookup loads
 * without the lock, decodes the hexadecimal and opens the sealed bytes. Sealing and opening must
 * use the same key file and the same `PASSWORD_ENTROPY`. Lookups turn every failure into "no
 * password", whereas changes report theirs.
 */
#include "app/bridge/pw_store.h"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/bridge/host_link.h"
#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/secret_box.h"

namespace qv::bridge {

namespace {

using json = nlohmann::json;

// Every change reads, alters and rewrites the whole file, so changes hold a lock on a file beside
// it for that time: other threads and other running copies of the program wait their turn. Reads
// need none, as the store file is only ever replaced whole.
Result<platform::Fd> lock_store() {
    const std::filesystem::path store = pw_store_path();
    // On first use the folder may not exist yet, and the lock file could not be created in it.
    QV_TRY(platform::create_folders(store.parent_path()));
    std::filesystem::path lock = store;
    // The lock needs a file of its own: a lock on the store would stay with the old file once the
    // store is replaced or removed.
    lock += ".lock";
    return platform::lock_file_exclusive(lock);
}

constexpr std::array<std::uint8_t, 48> make_entropy() {
    constexpr std::string_view TEXT = "Lumbago.KeyringSealants";
    std::array<std::uint8_t, 48> bytes{};
    // Each character fills the even byte and leaves the odd one zero, so "Lu" becomes 4C 00 75 00.
    // The 23 characters take 46 bytes, and the last two zeros are the terminating unit; a longer
    // text needs a larger array.
    for (std::size_t i = 0; i < TEXT.size(); ++i) bytes[2 * i] = static_cast<std::uint8_t>(TEXT[i]);
    return bytes;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text.push_back(DIGITS[b >> 4]);
        text.push_back(DIGITS[b & 15]);
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Takes both letter cases, though `hex_upper` writes capitals only. "4F" gives 4 << 4 | 15 = 79;
// an odd length or a foreign character rejects the whole text, and an empty text gives an empty
// list rather than none.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Only a view is made, so `text` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Status write_store(const PasswordStore& store) {
    // Mode 0600 lets only the file's owner read and write it.
    return write_file_replacing(pw_store_path(), pw_store_text(store), 0600);
}

}  // namespace

const std::array<std::uint8_t, 48> PASSWORD_ENTROPY = make_entropy();

std::filesystem::path pw_store_path() {
    std::filesystem::path folder = host_link().settings_files().json.parent_path();
    if (folder.empty()) folder = ".";
    return folder / "quarvel.pw.json";
}

PasswordStore load_pw_store() {
    const auto bytes = read_file_retry(pw_store_path());
    if (!bytes) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) return {};
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // object and so reads as the empty store.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return {};
    PasswordStore store;
    // A member that is not a string is dropped alone: the next change must not lose the others.
    for (const auto& [path, value] : doc.items())
        if (value.is_string()) store[path] = value.get<std::string>();
    return store;
}

std::string pw_store_text(const PasswordStore& store) {
    json doc = json::object();
    for (const auto& [path, value] : store) doc[path] = value;
    // The `replace` handler puts a substitute character for bytes that are not UTF-8; the default
    // handler would throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> get_saved_password(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // No lock is taken here, so this may run while a change is being written and sees the store
    // either before or after it.
    const PasswordStore store = load_pw_store();
    const auto found = store.find(path);
    if (found == store.end()) return std::nullopt;
    const auto blob = hex_bytes(found->second);
    if (!blob) return std::nullopt;
    const auto plain = platform::open_secret(platform::secret_key_path(), *blob, PASSWORD_ENTROPY);
    if (!plain) return std::nullopt;
    std::string password(plain->begin(), plain->end());
    if (!is_valid_utf8(password)) return std::nullopt;
    return password;
}

Status set_saved_password(const std::string& path, const std::optional<std::string>& password) {
    QV_ENSURE(!path.empty(), ArchiveError::invalid_argument("缺少压缩包路径"));
    // Must come before the load: otherwise two writers could read the same map and the later write
    // would drop the earlier one's entry. The lock is held until `lock` goes out of scope, after
    // the write.
    const platform::Fd lock = QV_TRY(lock_store());
    PasswordStore store = load_pw_store();
    if (!password) {
        store.erase(path);
        return write_store(store);
    }
    // Sealing comes before the map is touched, so a failure leaves the stored file as it was. An
    // empty password is still a password and is stored; only nullopt removes an entry.
    const auto blob = platform::seal_secret(platform::secret_key_path(), bytes_of(*password), PASSWORD_ENTROPY);
    // What is wrong with the key file is said as it is; any other failure is the encryption's.
    if (!blob) return fail(blob.error().kind == ErrorKind::AtPath ? blob.error() : ArchiveError::corrupt("密码加密失败"));
    store[path] = hex_upper(*blob);
    return write_store(store);
}

Status clear_saved_passwords() {
    // Checked before locking, because `lock_store` would create the folder just to find nothing in
    // it.
    if (!platform::metadata(pw_store_path().parent_path(), true)) return {};  // nothing was ever stored
    const platform::Fd lock = QV_TRY(lock_store());
    if (std::remove(pw_store_path().c_str()) != 0 && errno != ENOENT) return fail(ArchiveError::last_os_error());
    return {};
}

}  // namespace qv::bridge
