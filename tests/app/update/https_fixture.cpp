/*
 * Runs a local HTTPS server for the update tests, with a throwaway certificate authority, three
 * server certificates and a release signing key made by openssl. Construction makes the
 * certificates, starts the Python server with them and then points the updater at it; if a step
 * fails, the fixture stays not ready and why tells the reason. Test and server talk through files
 * in one scratch folder: routes go in, the ready ports and the request log come out. Destruction
 * ends the server and points the updater at an unusable host. The free functions at the end build
 * signed manifests and digests to serve.
 */
#include "app/update/https_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "app/update/test_seams.h"

extern char** environ;

namespace qv::test {

using json = nlohmann::json;

namespace {

// The server gives up by itself after this, so a crashed test never leaves it behind for long.
constexpr int SERVER_LIFETIME_SECS = 240;

// Formats a time as UTC in the form that openssl ca takes for its date options; second 0 of the
// epoch gives 19700101000000Z.
std::string asn1_time(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the zero byte that EVP_EncodeBlock
    // adds. For 32 bytes that is 4 * 11 + 1 = 45, cut back to 44 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Leaves why alone on success. The message quotes the first two words of the command, so argv
// needs at least two elements.
bool run_ok(const std::vector<std::string>& argv, const fs::path& cwd, std::string& why) {
    auto result = run_command(argv, cwd);
    if (result.status == 0) return true;
    why = fmt::format("{} failed: {}", argv.front() + " " + argv.at(1), result.output);
    return false;
}

}  // namespace

HttpsFixture::HttpsFixture() {
    if (!have_program("openssl") || !have_program("python3")) {
        why = "openssl or python3 missing";
        return;
    }
    // The server needs the certificate files, so it is not started when making them failed.
    ready_ = make_certificates() && start_server();
    if (ready_)
        update::set_update_server({origin().substr(8), ca_file.string(), release_key});
    update::reset_updater_state();
}

HttpsFixture::~HttpsFixture() {
    // The pid is -1 after a failed start, and kill(-1) would signal every process this user may
    // signal.
    if (server_ > 0) {
        ::kill(server_, SIGKILL);
        int status = 0;
        ::waitpid(server_, &status, 0);
    }
    // Names under .invalid do not resolve, so a later test without a fixture cannot reach a server
    // by accident.
    update::set_update_server({"quarvel.invalid", "", ""});
    update::reset_updater_state();
}

bool HttpsFixture::make_certificates() {
    const fs::path& d = dir_.path();
    // openssl ca keeps its records in files: it needs this folder, an empty index and a first
    // serial number before it can sign.
    fs::create_directories(d / "newcerts");
    write_file(d / "index.txt", "");
    write_file(d / "serial", "1000\n");
    // With copy_extensions off, the host names come only from the .ext file passed when signing.
    write_file(d / "ca.cnf", fmt::format(R"([ca]
default_ca = test_ca
[test_ca]
dir = {}
database = $dir/index.txt
new_certs_dir = $dir/newcerts
certificate = $dir/ca.pem
private_key = $dir/ca.key
serial = $dir/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[policy_any]
commonName = supplied
)", d.string()));
    // The authority is valid for two days, longer than the one day the good certificate has left.
    if (!run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Quarvel Test CA", "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                d, why))
        return false;
    const std::time_t now = std::time(nullptr);
    struct Leaf {
        const char* name;
        const char* san;
        std::time_t from, to;
    };
    // Each faulty certificate is wrong in one respect only: wronghost is in date but names another
    // host, and expired names the right host but ended five days ago. A rejection can therefore be
    // put down to that one cause.
    const Leaf leaves[] = {
        {"good", "subjectAltName=DNS:localhost,IP:127.0.0.1", now - 86400, now + 86400},
        {"wronghost", "subjectAltName=DNS:other.invalid", now - 86400, now + 86400},
        {"expired", "subjectAltName=DNS:localhost,IP:127.0.0.1", now - 10 * 86400, now - 5 * 86400},
    };
    // Signing goes through openssl ca because it takes explicit start and end dates, which the
    // expired certificate needs.
    for (const Leaf& leaf : leaves) {
        const std::string name = leaf.name;
        write_file(d / (name + ".ext"), leaf.san);
        if (!run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
                    d, why) ||
            !run_ok({"openssl", "ca", "-batch", "-notext", "-config", "ca.cnf", "-in", name + ".csr", "-out",
                     name + ".pem", "-startdate", asn1_time(leaf.from), "-enddate", asn1_time(leaf.to), "-extfile",
                     name + ".ext"},
                    d, why))
            return false;
    }
    if (!run_ok({"openssl", "genpkey", "-algorithm", "ed25519", "-out", "release.pem"}, d, why) ||
        !run_ok({"openssl", "pkey", "-in", "release.pem", "-pubout", "-outform", "DER", "-out", "release.der"}, d, why))
        return false;
    const std::string der = read_file(d / "release.der");
    // The DER form of an Ed25519 public key ends with the 32 raw key bytes; the updater is given
    // just those, in base64.
    release_key = base64(der.substr(der.size() - 32));
    ca_file = d / "ca.pem";
    return true;
}

bool HttpsFixture::start_server() {
    const fs::path& d = dir_.path();
    // Written before the server starts, so there is a valid, empty routes file from the beginning.
    set_routes(json::object());
    const std::string script = std::string(QV_SOURCE_DIR) + "/tests/app/update/fixture_server.py";
    std::vector<std::string> args = {"python3", script, (d / "ready.json").string(), (d / "routes.json").string(),
                                     (d / "server.log").string(), std::to_string(SERVER_LIFETIME_SECS)};
    for (const char* name : {"good", "wronghost", "expired"})
        args.push_back(fmt::format("{}={}:{}", name, (d / (std::string(name) + ".pem")).string(),
                                   (d / (std::string(name) + ".key")).string()));
    // The spawn call wants writable pointers ended by a null. They point into args, which must not
    // change from here on.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&server_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
        server_ = -1;
        why = "cannot start python3";
        return false;
    }
    // Bounded wait for the listening ports.
    // A loaded machine can take many seconds to start Python; the wait is still bounded.
    for (int i = 0; i < 1200; ++i) {
        if (fs::exists(d / "ready.json")) {
            ports_ = json::parse(read_file(d / "ready.json"));
            return true;
        }
        int status = 0;
        // This call has already reaped the server, so the pid is forgotten at once; the destructor
        // might otherwise signal an unrelated process that got the same number.
        if (::waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            why = "fixture server exited";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server may still be running here, so its pid is kept for the destructor to end it.
    why = "fixture server did not start";
    return false;
}

// Throws when the listener is unknown or the server never became ready.
std::uint16_t HttpsFixture::port(const std::string& listener) const { return ports_.at(listener).get<std::uint16_t>(); }

// The host is localhost for every listener, which is what makes the wronghost certificate
// mismatch.
std::string HttpsFixture::origin(const std::string& listener) const {
    return fmt::format("https://localhost:{}", port(listener));
}

void HttpsFixture::set_routes(const json& routes) {
    const fs::path temporary = dir_ / "routes.json.tmp";
    write_file(temporary, routes.dump());
    // The rename swaps the file in one step, so the server reads either the old or the new routes
    // and not half of them. The temporary file is in the same folder because a rename cannot cross
    // file systems.
    fs::rename(temporary, dir_ / "routes.json");
}

std::vector<std::string> HttpsFixture::log_lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir_ / "server.log")) return lines;
    std::string text = read_file(dir_ / "server.log");
    std::size_t start = 0;
    // A final line break adds no empty line: "a\nb\n" gives two lines. Text after the last break
    // is still returned, as substr stops at the end of the string.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string HttpsFixture::sign(const std::string& version, const std::string& sha256) const {
    const fs::path message = dir_ / "message.txt";
    // The signed text is three lines, each ended by a line break. It must match what the updater
    // rebuilds byte for byte, or the signature fails.
    write_file(message, fmt::format("quarvel-update\n{}\n{}\n", version, sha256));
    // Ed25519 signs the message itself and not a digest of it, hence -rawin and an input file.
    auto result = run_command({"openssl", "pkeyutl", "-sign", "-inkey", "release.pem", "-rawin", "-in", "message.txt",
                               "-out", "signature.bin"},
                              dir_.path());
    EXPECT_EQ(result.status, 0) << result.output;
    return base64(read_file(dir_ / "signature.bin"));
}

json signed_manifest(const HttpsFixture& fixture, const std::string& version, const std::string& url,
                     const std::string& sha256, std::uint64_t size) {
    // The signature covers only the version and the digest, so a test can vary address, size or
    // notes without signing again.
    return {{"version", version},   {"url", url},     {"sha256", sha256}, {"size", size},
            {"notes", "修复若干问题"}, {"pubDate", "2026-12-01"}, {"signature", fixture.sign(version, sha256)}};
}

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes.
std::string sha256_hex_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace qv::test
