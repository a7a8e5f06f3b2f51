// dravel: without arguments runs the service on fm.yaml in the working
// directory; see `dravel --help` for the rest.
#include "cli/dravel_main.h"

int main(int argc, char** argv) { return dravel::dravelMain(argc, argv); }
