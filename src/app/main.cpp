/*
 * Passes the command line to the GUI's user_main, whose result becomes the exit status.
 */
#include "gui/program.hpp"

int main(int argc, char** argv) { return quillon::gui::user_main(argc, argv); }
