#include "cli/main.hpp"

#include <cstdio>

namespace morvel {

int main(int, char**) {
  std::puts("morvel " MORVEL_VERSION);
  return 0;
}

}  // namespace morvel
