// Every test process gets a temporary folder of its own, so the logs and the private temporary
// root of one test never meet another's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::string base = "/tmp/qvapp-XXXXXX";
    std::string made;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) base = std::string(tmp) + "/qvapp-XXXXXX";
    if (::mkdtemp(base.data())) {
        made = base;
        ::setenv("TMPDIR", base.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    if (!made.empty()) std::filesystem::remove_all(made, ec);
    return status;
}
