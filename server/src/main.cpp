/*
 * Hands the arguments to `morvel::main` and returns its result as exit code.
 */
#include "cli/main.hpp"

int main(int argc, char** argv) { return morvel::main(argc, argv); }
