// Writes every page file exactly as the page server answers it, for the page tests:
//   page_dump OUT_DIR   ->   OUT_DIR/<name> and OUT_DIR/<name>.type (the Content-Type)
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/host/page_files.h"
#include "app/host/page_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: page_dump OUT_DIR\n", stderr);
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    for (const auto& file : qv::host::page_files()) {
        auto asset = qv::host::serve_asset(std::string("quarvel://local/") + std::string(file.name));
        std::ofstream(out / file.name, std::ios::binary) << asset.bytes();
        std::ofstream(out / (std::string(file.name) + ".type"), std::ios::binary) << asset.content_type;
    }
    return 0;
}
