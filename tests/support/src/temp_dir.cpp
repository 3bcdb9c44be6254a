#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "kelvarin/testing/support.hpp"

namespace kelvarin::testing {

TempDir::TempDir(std::string_view stem) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kelvarin::testing
