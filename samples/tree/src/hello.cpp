/*
 * Prints three greeting lines numbered 0 to 2, then returns success.
 */
#include <cstdio>

int main() {
  for (int i = 0; i < 3; ++i) std::printf("hello, packfile %d\n", i);
  return 0;
}
