// The kelvarin-recorder program: the application's entry with the GTK shell.
#include "kelvarin/app/entry.hpp"
#include "kelvarin/gtk/run.hpp"

int main(int argc, char** argv) {
    return kelvarin::app::program_main(argc, argv, kelvarin::gtk::run);
}
