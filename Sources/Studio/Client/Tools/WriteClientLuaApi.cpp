// ke_client_luaapi [file]: writes the editor annotations of the Client script table (to
// stdout without a file), e.g. ke_client_luaapi Data/Studio/LuaApi/Client.lua after a
// member or its documentation changed.
#include "Studio/Client/ClientLuaApi.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
  const std::string text = ke::studio::ClientLuaAnnotations();
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "ke_client_luaapi: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
