// roam: the command line of the roaming file store (see roam --help).
#include "roam_cli.h"

int main(int argc, char** argv) { return RunRoam(argc, argv); }
