// The one update server this build talks to: its host (with an optional ":port"), the CA file
// that vouches for it (empty: the system's store) and the release key that signs manifests
// (base64 of the raw 32-byte Ed25519 public key; empty: every manifest is refused). All three are
// build settings; nothing read at run time changes them.
#pragma once

#include <string>

namespace qv::update {

struct UpdateServer {
    std::string host;
    std::string ca_file;
    std::string release_key;
};

const UpdateServer& update_server();

// "https://" + host + "/p/quarvel".
std::string product_page_url();
std::string version_url();
std::string manifest_url();

}  // namespace qv::update
