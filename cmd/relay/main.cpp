#include "base/log.hpp"

int main() {
  LOG("starting");
  return 0;
}
