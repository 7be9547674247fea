// ostrella-reg: edits the user's registry hive ($OSTRELLA_HIVE) from a shell.
#include <iostream>
#include <string>
#include <vector>

#include "platform/hive.h"
#include "tools/ostrella_reg/reg_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The hive at Hive::defaultPath(), read from the environment here only.
  return ostrella::runRegCommand(args, *ostrella::Hive::open(ostrella::Hive::defaultPath()), std::cout, std::cerr);
}
