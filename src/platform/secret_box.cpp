/*
 * Seals bytes into self-contained blobs and opens them again, reading the key from its file as
 * needed and not keeping it between calls. Sealing tries the existing key first and makes one only
 * when the file is absent; a new key is then read back through the same checks as an old one.
 * Opening takes the nonce and tag out of the blob and hands over plaintext only once the tag has
 * been verified. Sealing reports what went wrong, while opening turns each failure into an empty
 * result.
 */
#include "platform/secret_box.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"
#include "platform/user_folders.h"

namespace qv::platform {

namespace {

constexpr std::uint8_t BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
using Key = std::array<std::uint8_t, KEY_SIZE>;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

ArchiveError refused(const std::filesystem::path& path, std::string why) {
    return ArchiveError::at_path(path, std::move(why));
}

// The key folder, made 0700 when missing; an existing one must be a real folder of ours (a
// wider mode is narrowed).
Status prepare_folder(const std::filesystem::path& folder) {
    // The error code is not tested here: if the parent is still missing, mkdir below fails and
    // that error is reported.
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(ArchiveError::last_os_error());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(ArchiveError::last_os_error());
    QV_ENSURE(S_ISDIR(st.st_mode), refused(folder, "密钥文件夹不是文件夹"));
    QV_ENSURE(st.st_uid == ::geteuid(), refused(folder, "密钥文件夹不属于当前用户"));
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

// Reads the key; ENOENT when there is none. A file that is a link, not a plain file of ours, open
// to others or of the wrong size is refused with what is wrong with it.
Result<Key> read_key(const std::filesystem::path& key_file) {
    const int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) return fail(refused(key_file, "密钥文件是符号链接，已拒绝使用"));
    if (fd < 0) return fail(ArchiveError::last_os_error());
    FdClose guard{fd};
    struct stat st {};
    // The checks use the open descriptor and not the path, so they describe the very file that is
    // read below, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(ArchiveError::last_os_error());
    QV_ENSURE(S_ISREG(st.st_mode), refused(key_file, "密钥文件不是普通文件"));
    QV_ENSURE(st.st_uid == ::geteuid(), refused(key_file, "密钥文件不属于当前用户"));
    // All group and other bits must be clear: 0600 and 0400 pass, while 0640 leaves 040 and is
    // refused.
    QV_ENSURE((st.st_mode & 077) == 0,
              refused(key_file, fmt::format("密钥文件权限为 {:04o}，只允许本人读写（0600）", st.st_mode & 07777)));
    QV_ENSURE(st.st_size == static_cast<off_t>(KEY_SIZE),
              refused(key_file, fmt::format("密钥文件长度为 {} 字节，应为 {} 字节", st.st_size, KEY_SIZE)));
    Key key{};
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on from `got` until all 32 are
    // there. An interrupted call is repeated; an early end of file (n is 0) becomes EIO.
    while (got < KEY_SIZE) {
        const ssize_t n = ::read(fd, key.data() + got, KEY_SIZE - got);
        if (n < 0 && errno == EINTR) continue;
        QV_ENSURE(n > 0, ArchiveError::io(EIO));
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Writes a fresh key under a temporary name and links it into place, so that of two processes
// making it at once both end up with the one that landed first.
Result<Key> create_key(const std::filesystem::path& key_file) {
    QV_TRY(prepare_folder(key_file.parent_path()));
    Key key{};
    QV_TRY(random_bytes(key));
    std::string temp = (key_file.parent_path() / ".pw.key.XXXXXX").native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(ArchiveError::last_os_error());
    FdClose guard{fd};
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), KEY_SIZE) == static_cast<ssize_t>(KEY_SIZE) &&
                         ::fsync(fd) == 0;
    // The final name appears only after the whole key has been synced. link fails with EEXIST when
    // the name is taken, where a rename would replace the key and make blobs sealed under it
    // unreadable.
    const int linked = written ? ::link(temp.c_str(), key_file.c_str()) : -1;
    // Saved at once, because unlink may change errno.
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (!written) return fail(ArchiveError::io(EIO));
    if (linked != 0 && link_error != EEXIST) return fail(ArchiveError::io(link_error));
    return read_key(key_file);
}

}  // namespace

std::filesystem::path secret_key_path() { return user_data_home() / "Quarvel" / "secret" / "pw.key"; }

Result<std::vector<std::uint8_t>> seal_secret(const std::filesystem::path& key_file,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> associated) {
    auto key = read_key(key_file);
    // Only a missing file leads to a new key. A refused or unreadable one is returned as the error
    // it is.
    if (!key && key.error().kind == ErrorKind::Io && key.error().os_code == ENOENT) key = create_key(key_file);
    QV_TRY(key);

    // A 5-byte plaintext gives 1 + 12 + 5 + 16 = 34 bytes, with the ciphertext at offset 13 and
    // the tag at 18.
    std::vector<std::uint8_t> blob(1 + NONCE_SIZE + plaintext.size() + TAG_SIZE);
    blob[0] = BLOB_VERSION;
    const std::span<std::uint8_t> nonce(blob.data() + 1, NONCE_SIZE);
    QV_TRY(random_bytes(nonce));
    std::uint8_t* out = blob.data() + 1 + NONCE_SIZE;
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // GCM fixes this order: the associated bytes go in first, with a null output, then the
    // plaintext, and the tag can be fetched only after the final step.
    const bool sealed =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + plaintext.size()) == 1;
    QV_ENSURE(sealed, ArchiveError::io_text("AES-GCM encryption failed"));
    return blob;
}

std::optional<std::vector<std::uint8_t>> open_secret(const std::filesystem::path& key_file,
                                                     std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t> associated) {
    // The shortest blob is 29 bytes, for an empty plaintext. The check also keeps the length
    // subtraction below from wrapping around.
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || blob[0] != BLOB_VERSION) return std::nullopt;
    const auto key = read_key(key_file);
    if (!key) return std::nullopt;
    const std::uint8_t* nonce = blob.data() + 1;
    const std::span<const std::uint8_t> sealed = blob.subspan(1 + NONCE_SIZE, blob.size() - 1 - NONCE_SIZE - TAG_SIZE);
    std::array<std::uint8_t, TAG_SIZE> tag{};
    std::copy_n(blob.end() - TAG_SIZE, TAG_SIZE, tag.begin());
    std::vector<std::uint8_t> plain(sealed.size());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The tag must be set before the final step, which compares it. Until that succeeds `plain`
    // holds unverified bytes.
    const bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    if (!opened) return std::nullopt;
    return plain;
}

}  // namespace qv::platform
