#include "cli/main.h"

int main(int argc, char** argv) { return kyrix::cli::Main(argc, argv); }
