#include <cstdio>

int main() {
  std::printf("Quillon %s\n", QUILLON_VERSION);
  return 0;
}
