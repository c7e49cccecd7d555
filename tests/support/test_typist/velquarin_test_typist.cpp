// Types each line of stdin into the focused window of $DISPLAY with the
// program's own injector, then answers "typed". A test kills it while it
// types, as a crash or a kill would end the program.
//
//   velquarin_test_typist <settle in ms>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "injection/injector.h"

int main(int argc, char** argv) {
  const int settleMs = argc > 1 ? std::atoi(argv[1]) : 100;
  auto injector = velquarin::injection::makeXTestInjector({.displayName = {},
                                                           .mappingSettle = std::chrono::milliseconds(settleMs),
                                                           .restoreDelay = std::chrono::milliseconds(settleMs)});
  std::puts("ready");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    injector->typeText(line);
    std::puts("typed");
    std::fflush(stdout);
  }
  return 0;
}
