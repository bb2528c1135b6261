/*
 * Hands the process arguments to run_main and returns its exit status.
 */
#include "app/cli.hpp"

int main(int argc, char** argv) { return wendlar::run_main(argc, argv); }
