/*
 * Hands the arguments and standard streams to ShopMain, whose result becomes the exit status.
 */
#include <iostream>

#include "shop/cli.h"

int main(int argc, char** argv) {
  return shop::ShopMain(argc, argv, std::cin, std::cout, std::cerr);
}
