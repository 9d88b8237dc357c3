// The korvala executable. Its commands arrive with the server; until then it says so plainly.
#include <cstdio>

int main() {
  std::fputs("korvala: the server is not available yet in this build\n", stderr);
  return 1;
}
