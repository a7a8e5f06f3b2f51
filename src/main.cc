// dravel: takes no arguments; everything comes from fm.yaml in the working
// directory.
#include "app/app.h"

int main() { return dravel::runDravel(); }
