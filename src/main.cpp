// Entry point of the desktop program.
#include "desktop_main.hpp"

int main() { zentrova_desktop::desktop_main(); }
