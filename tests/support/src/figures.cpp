#include "kelvarin/testing/figures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvarin::testing {

namespace {

std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "(outside a test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// One write of the whole line with O_APPEND, so lines of tests run side by side never mix.
void append_line(const char* file, const std::string& line) {
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(file);
        return;
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::perror(file);
    ::close(fd);
}

}  // namespace

void report_figures(std::string_view text) {
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
    const char* file = std::getenv(kFiguresEnv);
    if (file == nullptr || *file == '\0') return;
    std::string line = current_test_name();
    line += '\t';
    for (char c : text)
        line += c == '\n' ? ' ' : c;
    line += '\n';
    append_line(file, line);
}

bool skip_forced() {
    const char* v = std::getenv(kForceSkipEnv);
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace kelvarin::testing
