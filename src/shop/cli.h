// The shop server's command line:
//   trellax-shop serve [--data DIR] [--listen HOST:PORT] [--public-url URL]
//                      [--tls-cert FILE --tls-key FILE] [--database URL] [--shop-name NAME]
//   trellax-shop add-shop NAME [--data DIR] [--database URL]
//   trellax-shop add-key TOKEN [--label TEXT] [--data DIR] [--database URL]
//   trellax-shop revoke-key TOKEN KEY-ID [--data DIR] [--database URL]
//   trellax-shop keys TOKEN [--data DIR] [--database URL]
//   trellax-shop add-login TOKEN USER [--admin] [--data DIR] [--database URL]
//   trellax-shop silent TOKEN [--after 2d|36h|90m] [--data DIR] [--database URL]
//   trellax-shop migrate --database postgresql://... [--data DIR]
// A new key is shown once, when it is made; a password is read from standard input, never
// taken from the command line.
#pragma once

#include <iosfwd>

namespace shop {

int ShopMain(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace shop
