/*
 * Holds one server record for the whole process, built from three compile-time settings on first
 * use. The page addresses are put together from its host on each call, so a replaced record shows
 * in the next address.
 */
#include "app/update/update_server.h"


#include "app/update/test_seams.h"

#ifndef QV_UPDATE_HOST
#define QV_UPDATE_HOST "quarvel.app"
#endif
#ifndef QV_UPDATE_CA_FILE
#define QV_UPDATE_CA_FILE ""
#endif
#ifndef QV_UPDATE_PUBKEY
#define QV_UPDATE_PUBKEY ""
#endif

namespace qv::update {

namespace {

UpdateServer& current() {
    static UpdateServer server{QV_UPDATE_HOST, QV_UPDATE_CA_FILE, QV_UPDATE_PUBKEY};
    return server;
}

}  // namespace

const UpdateServer& update_server() { return current(); }

// Overwrites the record in place, so a reference obtained earlier from update_server() sees the
// new values.
void set_update_server(UpdateServer server) { current() = std::move(server); }

std::string product_page_url() { return "https://" + update_server().host + "/p/quarvel"; }
std::string version_url() { return product_page_url() + "/version"; }
std::string manifest_url() { return product_page_url() + "/update.json"; }

}  // namespace qv::update
