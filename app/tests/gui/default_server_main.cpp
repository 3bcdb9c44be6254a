// The program for tests whose start falls back to the default server: that server is the one
// KELVARIN_TEST_DEFAULT_SERVER names (a local test server), never the built-in one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvarin/app/entry.hpp"
#include "kelvarin/gtk/run.hpp"

int main(int argc, char** argv) {
    const char* server = std::getenv("KELVARIN_TEST_DEFAULT_SERVER");
    if (!server || !*server) {
        std::fputs("KELVARIN_TEST_DEFAULT_SERVER chybí\n", stderr);
        return 2;
    }
    return kelvarin::app::program_main(argc, argv, kelvarin::gtk::run, std::string(server));
}
