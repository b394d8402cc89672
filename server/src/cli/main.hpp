#pragma once

namespace morvel {

// Entry of the morvel program: sets up logging, parses the command line, runs one command and
// returns the process exit status.
int main(int argc, char** argv);

}  // namespace morvel
