#include <cstdio>

int main() {
  std::puts("Nuvelo Desktop: the application shell is not built yet.");
  return 0;
}
