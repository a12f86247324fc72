/*
 * Hands the process arguments to run_main() and exits with its status.
 */
#include "bin/tavrin_tools/run_main.hpp"

int main(int argc, char** argv) {
    return tavrin::cli::run_main(argc, argv);
}
