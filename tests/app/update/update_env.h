// Points the update folder at a scratch folder for one test ($XDG_DATA_HOME), restoring the
// variable afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "app/update/update_dir.h"
#include "support/test_support.h"

namespace qv::test {

class ScratchUpdateDir {
public:
    ScratchUpdateDir() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    }
    ~ScratchUpdateDir() {
        if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    ScratchUpdateDir(const ScratchUpdateDir&) = delete;
    ScratchUpdateDir& operator=(const ScratchUpdateDir&) = delete;

    std::filesystem::path folder() const { return data_.path() / "Quarvel" / "update"; }

private:
    ScratchDir data_;
    std::optional<std::string> saved_;
};

}  // namespace qv::test
