#include <cstdio>
#include <cstdlib>

#include "ui/ui.hpp"
#include "vorn/handlers.hpp"

int main(int, char**) {
  vorn::ui::Errf("{}", "command line not wired up yet");
  std::fflush(nullptr);
  std::_Exit(1);
}
