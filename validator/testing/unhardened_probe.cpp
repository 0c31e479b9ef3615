// Built with every hardening flag turned off, so that the hardening check
// can be seen to find each property missing. It has what the flags would
// act on: a local buffer and a copy into it of a size unknown at compile
// time.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  char name[32];
  std::strcpy(name, argc > 0 && std::strlen(argv[0]) < sizeof name ? argv[0] : "probe");
  std::puts(name);
  return 0;
}
