// Entry point of the desktop program.
#include "app/desktop_main.hpp"

int main() { zentrova_desktop::desktop_main::desktop_main(); }
