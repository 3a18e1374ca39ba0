// A loopback HTTPS server for the updater's tests: a test CA made with openssl, leaf certificates
// for localhost, for another name and an expired one, a release key, and the Python server
// (fixture_server.py) listening on 127.0.0.1 only. The updater is pointed at it while the fixture
// lives; the server stops with the fixture, or by itself after a few minutes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qv::test {

class HttpsFixture {
public:
    HttpsFixture();
    ~HttpsFixture();
    HttpsFixture(const HttpsFixture&) = delete;
    HttpsFixture& operator=(const HttpsFixture&) = delete;

    // False (with the reason in `why`) when openssl or python3 is missing or the server failed.
    bool ready() const { return ready_; }
    std::string why;

    // Listeners: "good" (localhost), "wronghost", "expired", "plain" (counts connections only).
    std::uint16_t port(const std::string& listener) const;
    // "https://localhost:<port of listener>".
    std::string origin(const std::string& listener = "good") const;

    // Replaces the route table: path -> list of responses (see fixture_server.py).
    void set_routes(const nlohmann::json& routes);
    std::vector<std::string> log_lines() const;

    // Base64 of the release signature over the version and digest.
    std::string sign(const std::string& version, const std::string& sha256) const;
    std::string release_key;  // base64 of the raw public key
    std::filesystem::path ca_file;
    const ScratchDir& scratch() const { return dir_; }

private:
    bool make_certificates();
    bool start_server();

    ScratchDir dir_;
    pid_t server_ = -1;
    nlohmann::json ports_;
    bool ready_ = false;
};

// A manifest object offering `version` from `url`, signed with the fixture's release key.
nlohmann::json signed_manifest(const HttpsFixture& fixture, const std::string& version, const std::string& url,
                               const std::string& sha256, std::uint64_t size);

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex_of(std::string_view bytes);

}  // namespace qv::test
